/*
 * HttpClient turns an HttpRequest into a libcurl transfer that TransferPool runs; the pool also
 * keeps idle connections per origin. exchange builds the header list and a configure callback that
 * the pool applies to its handle, sets the limits and callbacks, and then maps the TransferResult
 * back into an HttpExchange. send and send_streaming wrap exchange and turn a transfer error into
 * fw::err. build checks the options and the library first, while with_defaults skips those checks.
 */
#include "services/http_client.hpp"

#include <curl/curl.h>

#include <utility>

#include "framework/runtime.hpp"
#include "framework/text.hpp"
#include "services/curl_support.hpp"

namespace tavrin::services {

std::optional<std::string> HttpResponse::header(const std::string& lower_case_name) const {
    // The lookup is exact, so the name must match the stored key's case.
    auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<TransferPool>(options_.max_idle_per_host)) {}

HttpClient::~HttpClient() = default;

HttpClientOptions HttpClient::shared_client_options() {
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.request_timeout = std::chrono::seconds(30);
    options.max_idle_per_host = 5;
    return options;
}

fw::Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientOptions options) {
    // Every check below runs before a client exists. A failure yields the error text and no
    // client.
    if (CURLcode code = ensure_curl_initialised(); code != CURLE_OK) {
        return fw::err(std::string("HTTP library initialisation failed: ") + curl_easy_strerror(code));
    }
    if (options.connect_timeout.count() < 0) return fw::err("connect time-out must not be negative");
    if (options.request_timeout.count() < 0) return fw::err("request time-out must not be negative");
    // A probe handle proves the library takes these settings.
    CURL* probe = curl_easy_init();
    if (!probe) return fw::err("HTTP library could not create a transfer handle");
    CURLcode code =
        curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (code == CURLE_OK)
        code = curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_cleanup(probe);
    if (code != CURLE_OK) return fw::err(curl_easy_strerror(code));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

std::shared_ptr<HttpClient> HttpClient::with_defaults() {
    (void)ensure_curl_initialised();
    return std::shared_ptr<HttpClient>(new HttpClient(HttpClientOptions{}));
}

std::size_t HttpClient::idle_connections(const std::string& origin) const { return pool_->idle(origin); }

fw::Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return send_streaming(request, nullptr); }

fw::Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& request,
                                                    const BodyChunkHandler& on_chunk) const {
    HttpStreamHandlers handlers;
    handlers.on_chunk = on_chunk;
    HttpExchange done = exchange(request, handlers);
    // On error the partial status, headers and body are dropped; only the text is returned.
    if (done.error) return fw::err(std::move(done.error->text));
    return std::move(done.response);
}

HttpExchange HttpClient::exchange(const HttpRequest& request, const HttpStreamHandlers& handlers) const {
    CurlSlist headers;
    bool headers_complete = true;
    auto add_header = [&](const std::string& line) {
        // curl_slist_append returns the list head, or null and leaves the list untouched.
        // Releasing before the reset keeps the reset from freeing the list that the head still
        // points to.
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (!extended) {
            // A failed append makes configure return CURLE_OUT_OF_MEMORY, so a request never goes
            // out with some of its headers missing.
            headers_complete = false;
            return;
        }
        (void)headers.release();
        headers.reset(extended);
    };
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        add_header(name + ": " + value);
        // The name is compared case-insensitively, so a caller's own Expect header suppresses the
        // empty one added below.
        if (fw::ascii_lower(name) == "expect") has_expect = true;
    }
    // Send bodies at once instead of waiting for a "100 Continue".
    if (!has_expect) add_header("Expect:");

    CurlMime form;
    const auto configure = [&](CURL* handle) -> CURLcode {
        if (!headers_complete) return CURLE_OUT_OF_MEMORY;
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        if (!options_.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
        // Multipart parts take precedence over request.body, which is then ignored. A method other
        // than POST is sent through CURLOPT_CUSTOMREQUEST.
        if (!request.multipart.empty()) {
            form.reset(curl_mime_init(handle));
            if (!form) return CURLE_OUT_OF_MEMORY;
            for (const auto& part : request.multipart) {
                curl_mimepart* field = curl_mime_addpart(form.get());
                if (!field) return CURLE_OUT_OF_MEMORY;
                curl_mime_name(field, part.name.c_str());
                curl_mime_data(field, part.data.data(), part.data.size());
                if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
                if (part.content_type) curl_mime_type(field, part.content_type->c_str());
            }
            curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
            if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else {
            // Every other method, POST and PUT among them, sends request.body as post fields, even
            // when it is empty. libcurl reads this buffer without copying it, so the request must
            // outlive the transfer.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
            if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        return curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    };

    TransferLimits limits;
    limits.connect_timeout = options_.connect_timeout;
    limits.total_timeout = request.total_timeout.value_or(options_.request_timeout);
    limits.inactivity_timeout = request.inactivity_timeout;
    limits.max_body_bytes = options_.max_body_bytes;
    // A max_idle_per_host of 0 makes every transfer close its connection instead of returning it
    // to the pool.
    limits.forbid_reuse = options_.max_idle_per_host == 0;

    HttpExchange done;
    TransferCallbacks callbacks;
    if (handlers.on_head) {
        callbacks.on_head = [&](const TransferHead& head) {
            // The page's head handler receives only the status and headers; the body stays empty
            // at this point.
            HttpResponse response;
            response.status = head.status;
            response.headers = head.headers;
            handlers.on_head(response);
        };
    }
    callbacks.on_chunk = handlers.on_chunk;
    callbacks.last_activity = handlers.last_activity;

    // Runs the transfer to completion here. The callbacks refer to handlers and locals by
    // reference, so they are valid only during this call.
    TransferResult result = pool_->run(request.url, configure, limits, callbacks, request.cancel);
    done.head_received = result.head_received;
    done.response.status = result.head.status;
    done.response.headers = std::move(result.head.headers);
    done.response.body = std::move(result.body);
    // The pool's error kind is kept, and its text comes from describe.
    if (result.error) done.error = HttpError{result.error->kind, describe(*result.error)};
    return done;
}

}  // namespace tavrin::services
