#pragma once
// The one libcurl transfer driver of the HTTP clients: each transfer runs on a multi handle so
// that an abort (of the calling task, or the caller's own stop token) wakes it at once; the
// status line and headers are reported before the first body byte; the body kept in memory
// is capped; a silent connection ends after an inactivity limit. Idle handles (and so their
// live connections) are pooled per origin.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tavrin::services {

// A reply body kept in memory is never larger than this.
inline constexpr std::size_t kMaxReplyBodyBytes = 4 * 1024 * 1024;

enum class TransferErrorKind {
    Timeout,    // connecting, the whole transfer or the inactivity limit ran out
    Connect,    // the name did not resolve, the connection or its TLS handshake failed
    TooLarge,   // the body to keep grew past its cap
    Cancelled,  // the caller's stop token fired
    Stopped,    // the body reader asked to stop
    Setup,      // the library refused an option of the request
    Other,
};

struct TransferError {
    TransferErrorKind kind = TransferErrorKind::Other;
    // The library's general text for the failure ("Timeout was reached") …
    std::string summary;
    // … and its detailed description, when it gave one.
    std::string detail;
};

struct TransferHead {
    long status = 0;
    // Header names in lower case.
    std::multimap<std::string, std::string> headers;
};

struct TransferLimits {
    // Zero means no limit for each of the three durations.
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    // Longest time without a byte received or sent.
    std::chrono::milliseconds inactivity_timeout{0};
    std::chrono::seconds tcp_keepalive{0};
    // Cap of the body kept when no chunk reader is given; zero means no cap.
    std::size_t max_body_bytes = kMaxReplyBodyBytes;
    bool forbid_reuse = false;
};

struct TransferCallbacks {
    // Once, with the final status line and its headers, before any body byte.
    std::function<void(const TransferHead&)> on_head;
    // When set, the body goes here as it arrives instead of being kept; false stops the
    // transfer (TransferErrorKind::Stopped).
    std::function<bool(std::string_view)> on_chunk;
    // When set, the inactivity limit runs from the time this answers instead of from the last
    // byte: a reader whose stream carries keep-alives says when something real last came.
    std::function<std::chrono::steady_clock::time_point()> last_activity;
};

struct TransferResult {
    // The final status line and headers had arrived; a failure after it happened while the
    // body was read, and the chunks before it were delivered.
    bool head_received = false;
    TransferHead head;
    // The kept body (empty when streamed to on_chunk).
    std::string body;
    std::optional<TransferError> error;
};

// "Timeout was reached: Operation timed out after …"
std::string describe(const TransferError& error);
// "4 MiB", "512 KiB", "10 bytes"
std::string byte_size_text(std::size_t bytes);

class TransferPool {
public:
    // Handles kept idle per origin; zero keeps none.
    explicit TransferPool(std::size_t max_idle_per_origin);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Runs one transfer to `url`. `configure` sets the method, the body and the request
    // headers on the handle and answers the first refused option (CURLE_OK when all were
    // taken). Blocks the caller; an aborted calling task ends it with fw::TaskAborted, the
    // connection in flight dropped; `cancel` ends it with TransferErrorKind::Cancelled.
    // An exception of a callback comes out of this call.
    TransferResult run(const std::string& url, const std::function<CURLcode(CURL*)>& configure,
                       const TransferLimits& limits, const TransferCallbacks& callbacks,
                       std::stop_token cancel = {}) const;

    // Idle handles kept for this origin (tests and diagnostics).
    std::size_t idle(const std::string& origin) const;

    struct Slots;

private:
    std::unique_ptr<Slots> slots_;
};

// The origin key of a URL: lower-case "scheme://host:port" with the scheme's default port.
std::string origin_of(const std::string& url);

}  // namespace tavrin::services
