#include "app_scheme.hpp"

#include <memory>

#include "framework/log.hpp"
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

void respond(WebKitURISchemeRequest* request, int status, const std::string& mime_type, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string url = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    if (auto path = asset_path(url)) {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        auto* source = view ? static_cast<AssetSource*>(g_object_get_data(G_OBJECT(view), kSourceKey)) : nullptr;
        if (source && *source) {
            Status looked_up = catch_panic([&] { asset = (*source)(*path); }, "main");
            if (!looked_up) asset.reset();
        }
    }
    if (!asset) {
        log::debug(kLogTarget, "no asset for {}", url);
        respond(request, 404, "text/plain", "Not Found");
        return;
    }
    respond(request, 200, asset->mime_type.empty() ? "application/octet-stream" : asset->mime_type, asset->bytes);
}

void serve_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kAppScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace

WebKitWebContext* shared_web_context() {
    // Lives as long as the process: web views of every backend instance without folders of
    // their own share it.
    static WebKitWebContext* context = [] {
        WebKitWebContext* created = webkit_web_context_new();
        serve_app_scheme(created);
        return created;
    }();
    return context;
}

WebKitWebContext* new_web_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
    GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr)));
    WebKitWebContext* created = webkit_web_context_new_with_website_data_manager(manager.get());
    serve_app_scheme(created);
    return created;
}

void set_asset_source(WebKitWebView* view, AssetSource* source) {
    g_object_set_data(G_OBJECT(view), kSourceKey, source);
}

}  // namespace fw::gtk
