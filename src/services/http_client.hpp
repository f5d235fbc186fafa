#pragma once
// The one HTTP client the service calls share, over libcurl: time-outs, a small pool of kept
// connections per host, a cap on the reply body it keeps, the proxy from the environment and
// the system's certificate store.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stop_token>

#include "framework/result.hpp"
#include "services/http_transfer.hpp"

namespace tavrin::services {

struct HttpClientOptions {
    // Zero means no limit (the library's default).
    std::chrono::milliseconds connect_timeout{0};
    // Runs from connecting until the response body has been read to its end.
    std::chrono::milliseconds request_timeout{0};
    // Idle connections kept per scheme, host and port.
    std::size_t max_idle_per_host = 5;
    // The library's own user agent when empty.
    std::string user_agent;
    // A reply body kept in memory larger than this is an error; zero means no cap.
    std::size_t max_body_bytes = kMaxReplyBodyBytes;
};

// A part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // In order; a header may repeat.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not empty, the body is this form and `body` is ignored.
    std::vector<MultipartPart> multipart;
    bool follow_redirects = false;
    // Replaces the client's whole-request time-out for this request when set.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Longest silence (no byte received or sent) before the request times out; zero: none.
    std::chrono::milliseconds inactivity_timeout{0};
    // Ends the request at once, in whatever phase, with HttpErrorKind::Cancelled.
    std::stop_token cancel;
};

struct HttpResponse {
    long status = 0;
    // Header names in lower case.
    std::multimap<std::string, std::string> headers;
    // Empty when the body was streamed to a callback.
    std::string body;

    std::optional<std::string> header(const std::string& lower_case_name) const;
    bool is_success() const { return status >= 200 && status < 300; }
};

// Receives the body as it arrives; returning false ends the transfer with an error.
using BodyChunkHandler = std::function<bool(std::string_view chunk)>;

using HttpErrorKind = TransferErrorKind;

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string text;
};

struct HttpStreamHandlers {
    // Once, with the status and headers, before the first body chunk.
    std::function<void(const HttpResponse& head)> on_head;
    // The body as it arrives; false stops the transfer (HttpErrorKind::Stopped).
    BodyChunkHandler on_chunk;
    // When set, the request's inactivity limit counts from what this answers, not from the last
    // byte (see TransferCallbacks::last_activity).
    std::function<std::chrono::steady_clock::time_point()> last_activity;
};

// One exchange as far as it got: the status and headers when they arrived, and the error
// that ended it, if any. A failure after the head came while the body was read; the chunks
// before it were delivered.
struct HttpExchange {
    bool head_received = false;
    HttpResponse response;
    std::optional<HttpError> error;
};

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The client with these options, or the library's error text.
    static fw::Result<std::shared_ptr<HttpClient>> build(HttpClientOptions options);
    // The client with the library's defaults (no time-outs); never fails.
    static std::shared_ptr<HttpClient> with_defaults();
    // Connect 10 s, whole request 30 s, at most 5 idle connections per host.
    static HttpClientOptions shared_client_options();

    // Sends the request and reads the whole response. A transfer error (refused, time-out,
    // reset) is an error text; any HTTP status is a response. An aborted task ends here
    // with fw::TaskAborted.
    fw::Result<HttpResponse> send(const HttpRequest& request) const;
    // The same, handing the body to `on_chunk` as it arrives.
    fw::Result<HttpResponse> send_streaming(const HttpRequest& request, const BodyChunkHandler& on_chunk) const;
    // The whole exchange with its error kind; the body is kept in the response only when no
    // chunk handler is given. An aborted task ends here with fw::TaskAborted.
    HttpExchange exchange(const HttpRequest& request, const HttpStreamHandlers& handlers) const;

    const HttpClientOptions& options() const { return options_; }
    // Idle connections kept for this scheme://host:port (tests and diagnostics).
    std::size_t idle_connections(const std::string& origin) const;

private:
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions options_;
    std::unique_ptr<TransferPool> pool_;
};

}  // namespace tavrin::services
