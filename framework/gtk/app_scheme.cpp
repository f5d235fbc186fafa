/*
 * Serves the application's custom scheme to WebKit web views. serve turns each request's address
 * into an asset path, finds the AssetSource attached to the requesting view under a data key and
 * calls it under catch_panic; it answers 404 when any step fails. respond turns the answer into a
 * WebKit response with its body, status and headers. A context gets the scheme registered as
 * secure and CORS-enabled: shared_web_context does so once per scheme on one context for the whole
 * process, and new_web_context on each context it makes.
 */
#include "app_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <set>
#include <string>

#include "framework/log.hpp"
#include "framework/page_policy.hpp"
#include "framework/panic.hpp"
#include "page_address.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kLogTarget = "framework::gtk";
constexpr const char* kSourceKey = "fw-asset-source";

template <class T>
struct GObjectFree {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree<T>>;

void respond(WebKitURISchemeRequest* request, const AssetResponse& answer) {
    // g_bytes_new copies the body and the stream takes its own reference, so the local reference
    // is dropped at once.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // The header name is compared ignoring case, so a header written as content-type also sets
        // the response's content type.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

AssetResponse not_found() { return make_asset_response(std::nullopt, {}); }

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string url = webkit_uri_scheme_request_get_uri(request);
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    std::optional<AssetResponse> answer;
    if (auto path = asset_path(scheme, url)) {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        // A request with no view, or from a view with no source attached, leaves answer empty and
        // gets the 404.
        auto* source = view ? static_cast<AssetSource*>(g_object_get_data(G_OBJECT(view), kSourceKey)) : nullptr;
        if (source && *source) {
            // A panic in the source is caught and its answer discarded, so the page gets the 404
            // instead.
            Status looked_up = catch_panic([&] { answer = (*source)(*path); }, "main");
            if (!looked_up) answer.reset();
        }
    }
    if (!answer) answer = not_found();
    if (answer->status == 404) log::debug(kLogTarget, "no asset for {}", url);
    respond(request, *answer);
}

void serve_app_scheme(WebKitWebContext* context, const std::string& scheme) {
    // No user data is registered; each request finds its source through its own view.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace

WebKitWebContext* shared_web_context(const std::string& scheme) {
    // Lives as long as the process: web views of every backend instance without folders of
    // their own share it, each backend's scheme registered on it once.
    static WebKitWebContext* context = webkit_web_context_new();
    static std::set<std::string> served;
    // insert reports a new element only the first time, so each scheme is registered on the shared
    // context once.
    if (served.insert(scheme).second) serve_app_scheme(context, scheme);
    return context;
}

WebKitWebContext* new_web_context(const std::string& scheme, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& cache_dir) {
    GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                     cache_dir.c_str(), nullptr)));
    WebKitWebContext* created = webkit_web_context_new_with_website_data_manager(manager.get());
    serve_app_scheme(created, scheme);
    return created;
}

void set_asset_source(WebKitWebView* view, AssetSource* source) {
    // Stored with no destroy notify, so the view does not own source; source must stay alive while
    // it is set, or be replaced by null first.
    g_object_set_data(G_OBJECT(view), kSourceKey, source);
}

}  // namespace fw::gtk
