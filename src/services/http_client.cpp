#include "services/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <utility>

#include "framework/runtime.hpp"
#include "services/curl_support.hpp"

namespace tavrin::services {
namespace {

std::string to_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string curl_error_text(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) {
        std::string extra = trim_http_whitespace(detail);
        if (!extra.empty()) text += ": " + extra;
    }
    return text;
}

// What the libcurl callbacks of one transfer share.
struct Transfer {
    HttpResponse response;
    const BodyChunkHandler* on_chunk = nullptr;
    std::exception_ptr failure;
    bool stopped_by_handler = false;
    bool aborted = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!transfer->on_chunk) {
        transfer->response.body.append(data, bytes);
        return bytes;
    }
    // Nothing may unwind through libcurl: keep the exception and stop the transfer.
    try {
        if ((*transfer->on_chunk)(std::string_view(data, bytes))) return bytes;
        transfer->stopped_by_handler = true;
    } catch (...) {
        transfer->failure = std::current_exception();
    }
    return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // A new status line (after an interim 100 reply or a redirect) starts a new header set.
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers.emplace(to_lower(trim_http_whitespace(line.substr(0, colon))), trim_http_whitespace(line.substr(colon + 1)));
    }
    return bytes;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lower_case_name) const {
    auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::string origin_of(const std::string& url) {
    if (ensure_curl_initialised() != CURLE_OK) return to_lower(url);
    CURLU* parsed = curl_url();
    if (!parsed) return to_lower(url);
    std::string origin = to_lower(url);
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = to_lower(scheme) + "://" + to_lower(host) + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(parsed);
    return origin;
}

// Easy handles by origin. Each handle keeps at most one connection alive, so the handles kept
// idle for an origin bound the idle connections kept for it.
struct HttpClient::Pool {
    std::size_t max_idle_per_host = 0;
    mutable std::mutex mutex;
    std::map<std::string, std::vector<CURL*>> idle;

    ~Pool() {
        for (auto& [origin, handles] : idle) {
            for (CURL* handle : handles) curl_easy_cleanup(handle);
        }
    }

    CURL* acquire(const std::string& origin) {
        {
            std::lock_guard lock(mutex);
            auto found = idle.find(origin);
            if (found != idle.end() && !found->second.empty()) {
                CURL* handle = found->second.back();
                found->second.pop_back();
                curl_easy_reset(handle);  // keeps the live connection
                return handle;
            }
        }
        return curl_easy_init();
    }

    void release(const std::string& origin, CURL* handle) {
        {
            std::lock_guard lock(mutex);
            auto& handles = idle[origin];
            if (handles.size() < max_idle_per_host) {
                handles.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    std::size_t count(const std::string& origin) const {
        std::lock_guard lock(mutex);
        auto found = idle.find(origin);
        return found == idle.end() ? 0 : found->second.size();
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    pool_->max_idle_per_host = options_.max_idle_per_host;
}

HttpClient::~HttpClient() = default;

HttpClientOptions HttpClient::shared_client_options() {
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.request_timeout = std::chrono::seconds(30);
    options.max_idle_per_host = 5;
    return options;
}

fw::Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientOptions options) {
    if (CURLcode code = ensure_curl_initialised(); code != CURLE_OK) {
        return fw::err(std::string("HTTP library initialisation failed: ") + curl_easy_strerror(code));
    }
    if (options.connect_timeout.count() < 0) return fw::err("connect time-out must not be negative");
    if (options.request_timeout.count() < 0) return fw::err("request time-out must not be negative");
    // A probe handle proves the library takes these settings.
    CURL* probe = curl_easy_init();
    if (!probe) return fw::err("HTTP library could not create a transfer handle");
    CURLcode code = curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (code == CURLE_OK) code = curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_cleanup(probe);
    if (code != CURLE_OK) return fw::err(curl_easy_strerror(code));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

std::shared_ptr<HttpClient> HttpClient::with_defaults() {
    (void)ensure_curl_initialised();
    return std::shared_ptr<HttpClient>(new HttpClient(HttpClientOptions{}));
}

std::size_t HttpClient::idle_connections(const std::string& origin) const { return pool_->count(origin); }

fw::Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return send_streaming(request, nullptr); }

fw::Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& request, const BodyChunkHandler& on_chunk) const {
    if (CURLcode code = ensure_curl_initialised(); code != CURLE_OK) {
        return fw::err(std::string("HTTP library initialisation failed: ") + curl_easy_strerror(code));
    }
    fw::this_task::check_abort();

    const std::string origin = origin_of(request.url);
    CURL* handle = pool_->acquire(origin);
    if (!handle) return fw::err("HTTP library could not create a transfer handle");

    Transfer transfer;
    transfer.on_chunk = on_chunk ? &on_chunk : nullptr;
    char error_detail[CURL_ERROR_SIZE] = {0};

    CurlSlist headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended) {
            (void)headers.release();
            headers.reset(extended);
        }
    };
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        add_header(name + ": " + value);
        if (to_lower(name) == "expect") has_expect = true;
    }
    // Send bodies at once instead of waiting for a "100 Continue".
    if (!has_expect) add_header("Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_detail);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (options_.connect_timeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    }
    if (options_.request_timeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.max_idle_per_host == 0) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);

    CurlMime form;
    if (!request.multipart.empty()) {
        form.reset(curl_mime_init(handle));
        for (const auto& part : request.multipart) {
            curl_mimepart* field = curl_mime_addpart(form.get());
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
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, stop_when_task_aborted<Transfer>);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;

    // The handle must not point at this frame's buffers once it is idle in the pool.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
    form.reset();
    headers.reset();
    pool_->release(origin, handle);

    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.aborted) throw fw::TaskAborted{};
    if (code != CURLE_OK) {
        if (transfer.stopped_by_handler) return fw::err("response stream stopped by its reader");
        return fw::err(curl_error_text(code, error_detail));
    }
    return std::move(transfer.response);
}

}  // namespace tavrin::services
