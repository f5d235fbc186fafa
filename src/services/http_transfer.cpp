/*
 * Runs one HTTP transfer per call on a multi/easy handle pair taken from a per-origin pool. `run`
 * sets the shared options and points every libcurl callback at a stack `Exchange`, lets
 * `configure` add the request's own options, then hands control to `drive`. `drive` loops on
 * perform and poll, and the loop is woken early by the task's abort or the caller's stop token.
 * During the loop, `on_header` collects the final status line and headers, reporting them at the
 * blank line that ends them, and `on_body` streams the body or keeps it under a cap. Once the
 * transfer stops, the pair is returned to the pool or destroyed, and the outcome becomes a
 * `TransferResult` whose error carries a `TransferErrorKind`.
 */
#include "services/http_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/runtime.hpp"
#include "framework/text.hpp"
#include "framework/url.hpp"
#include "services/curl_support.hpp"

namespace tavrin::services {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one wait for socket activity lasts at most; an abort wakes it sooner.
constexpr std::chrono::milliseconds kPollInterval{1000};

// Only libcurl codes are mapped here; Setup, TooLarge, Stopped and Cancelled are chosen in `run`
// from its own flags.
TransferErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return TransferErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return TransferErrorKind::Connect;
        default: return TransferErrorKind::Other;
    }
}

// What the libcurl callbacks of one transfer share.
struct Exchange {
    // Both point at the caller's objects given to `run` and are valid only while that call lasts.
    const TransferLimits* limits = nullptr;
    const TransferCallbacks* callbacks = nullptr;
    TransferResult result;
    // Set when a status of 200 or more was read, so the blank line after an interim 1xx reply
    // reports nothing.
    bool final_status_line = false;
    bool stopped_by_reader = false;
    bool too_large = false;
    // An exception thrown by on_head or on_chunk, held here and rethrown by `run` after the
    // handles are dealt with.
    std::exception_ptr failure;
    SteadyClock::time_point last_activity = SteadyClock::now();
    // The last upload count seen by `on_progress`; sending a body fires no header or body
    // callback, so a change in this count is the only upload activity recorded.
    curl_off_t uploaded = 0;
};

void report_head(Exchange& exchange) {
    exchange.result.head_received = true;
    if (exchange.callbacks->on_head) exchange.callbacks->on_head(exchange.result.head);
}

// libcurl calls this once per header line, line ending included; answering fewer bytes than given
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    exchange->last_activity = SteadyClock::now();
    // Header lines after the head was reported are trailers and are ignored.
    if (exchange->result.head_received) return bytes;  // trailers
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an interim 1xx reply) starts a new header set.
        exchange->result.head.headers.clear();
        // The status is up to three digits after the first space: "HTTP/1.1 204 No Content" gives
        // 204 and "HTTP/2 200" gives 200; a line without digits there gives 0, which is not final.
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1;
                 i < line.size() && i < space + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                status = status * 10 + (line[i] - '0');
            }
        }
        exchange->result.head.status = status;
        exchange->final_status_line = status >= 200;
        return bytes;
    }
    // A blank line ends one header block, but the head is reported only when that block followed a
    // final status.
    if (trim_http_whitespace(line).empty()) {
        if (!exchange->final_status_line) return bytes;
        // Nothing may unwind through libcurl: keep the exception and stop the transfer.
        try {
            report_head(*exchange);
        } catch (...) {
            exchange->failure = std::current_exception();
            return 0;
        }
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Names are trimmed and lower-cased, and values are trimmed; a line without a colon is
        // dropped, and a repeated name is kept each time in the multimap.
        exchange->result.head.headers.emplace(fw::ascii_lower(trim_http_whitespace(line.substr(0, colon))),
                                              trim_http_whitespace(line.substr(colon + 1)));
    }
    return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    exchange->last_activity = SteadyClock::now();
    try {
        // Reports the head here if it was not reported yet, so on_head always comes before the
        // first chunk.
        if (!exchange->result.head_received) report_head(*exchange);
        if (exchange->callbacks->on_chunk) {
            // Answering 0 makes libcurl end with a write error; `stopped_by_reader` lets `run`
            // report Stopped instead.
            if (exchange->callbacks->on_chunk(std::string_view(data, bytes))) return bytes;
            exchange->stopped_by_reader = true;
            return 0;
        }
    } catch (...) {
        exchange->failure = std::current_exception();
        return 0;
    }
    // The cap applies only to a kept body. With a 4 MiB cap, a body 10 bytes short of it and a
    // 16-byte chunk, the chunk is refused whole, so the kept body never grows past the cap.
    const std::size_t cap = exchange->limits->max_body_bytes;
    if (cap > 0 && exchange->result.body.size() + bytes > cap) {
        exchange->too_large = true;
        return 0;
    }
    exchange->result.body.append(data, bytes);
    return bytes;
}

// Returning 0 lets the transfer go on; only the upload counter is used here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* exchange = static_cast<Exchange*>(user);
    if (uploaded != exchange->uploaded) {
        exchange->uploaded = uploaded;
        exchange->last_activity = SteadyClock::now();
    }
    return 0;
}

// Why `drive` stopped when libcurl itself did not finish the transfer.
enum class Interrupt { None, TaskAborted, Cancelled, Inactive };

struct Driven {
    Interrupt interrupt = Interrupt::None;
    CURLcode code = CURLE_OK;
};

// Drives the transfer on `multi` until it ends or something interrupts it.
Driven drive(CURLM* multi, CURL* easy, Exchange& exchange, const std::stop_token& cancel) {
    Driven driven;
    // If the handle cannot be added, it is not removed either; the result is FAILED_INIT.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        driven.code = CURLE_FAILED_INIT;
        return driven;
    }
    const auto inactivity = exchange.limits->inactivity_timeout;
    bool finished = false;
    {
        // curl_multi_wakeup makes a pending curl_multi_poll return at once. The callbacks live in
        // this inner scope, so both are deregistered before the handle is removed.
        const auto wake = [multi] { curl_multi_wakeup(multi); };
        std::stop_callback wake_on_abort(fw::this_task::stop_token(), wake);
        std::stop_callback wake_on_cancel(cancel, wake);
        int running = 1;
        while (true) {
            // Abort and cancel are checked after each perform and before the finished check, so an
            // abort in the same pass wins over a transfer that just ended.
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                driven.code = CURLE_FAILED_INIT;
                break;
            }
            if (fw::this_task::is_aborted()) {
                driven.interrupt = Interrupt::TaskAborted;
                break;
            }
            if (cancel.stop_requested()) {
                driven.interrupt = Interrupt::Cancelled;
                break;
            }
            if (running == 0) {
                finished = true;
                break;
            }
            // With a 300 ms inactivity limit and 120 ms of silence, the wait is 180 ms; with a 5 s
            // limit, the wait stays at one poll interval of 1000 ms.
            auto wait = kPollInterval;
            if (inactivity.count() > 0) {
                const auto& reader_activity = exchange.callbacks->last_activity;
                // A reader's clock, when given, replaces the byte clock entirely.
                const auto last = reader_activity ? reader_activity() : exchange.last_activity;
                const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - last);
                if (silent >= inactivity) {
                    driven.interrupt = Interrupt::Inactive;
                    break;
                }
                wait = std::min(wait, inactivity - silent);
            }
            if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr) !=
                CURLM_OK) {
                driven.code = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    // Messages are read only when libcurl finished. The code comes from the DONE message of this
    // easy handle, and other messages are drained. An interrupted run keeps CURLE_OK, and its
    // interrupt decides the outcome.
    if (finished) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) driven.code = message->data.result;
        }
    }
    // Removing the easy handle from the multi lets the pair be pooled and reused together.
    curl_multi_remove_handle(multi, easy);
    return driven;
}

// 30000 ms gives "30 s"; 1500 ms gives "1500 ms".
std::string millis_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

}  // namespace

// Summary "Timeout was reached" with detail "Operation timed out\n" gives "Timeout was reached:
// Operation timed out".
std::string describe(const TransferError& error) {
    const std::string detail = trim_http_whitespace(error.detail);
    if (detail.empty()) return error.summary;
    if (error.summary.empty()) return detail;
    return error.summary + ": " + detail;
}

// 4194304 gives "4 MiB", 524288 gives "512 KiB", 1536 gives "1536 bytes" and 0 gives "0 bytes".
std::string byte_size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

std::string origin_of(const std::string& url) {
    auto parsed = fw::url::parse(url);
    if (!parsed || parsed.value().host.empty()) return fw::ascii_lower(url);
    const fw::url::Url& parts = parsed.value();
    std::string port = parts.port;
    if (port.empty()) {
        const auto known = fw::url::default_port(parts.scheme);
        if (!known) return fw::ascii_lower(url);
        port = std::to_string(*known);
    }
    return parts.scheme + "://" + fw::ascii_lower(parts.host) + ":" + port;
}

// Multi/easy pairs by origin. Each multi handle keeps at most one connection alive, so the
// pairs kept idle for an origin bound the idle connections kept for it.
struct TransferPool::Slots {
    struct Slot {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };

    // Set once by the constructor; zero keeps no slot idle.
    std::size_t max_idle = 0;
    mutable std::mutex mutex;
    std::map<std::string, std::vector<Slot>> idle;

    ~Slots() {
        for (auto& [origin, slots] : idle) {
            for (Slot& slot : slots) destroy(slot);
        }
    }

    // Takes null handles and leaves the slot empty, so a half-built pair can be passed in.
    static void destroy(Slot& slot) {
        if (slot.easy) curl_easy_cleanup(slot.easy);
        if (slot.multi) curl_multi_cleanup(slot.multi);
        slot = {};
    }

    // Reuses the most recently released pair for the origin. Otherwise it builds a new pair
    // outside the lock, and the new multi's connection cache is capped at one. It answers nullopt
    // when either handle fails to initialise.
    std::optional<Slot> acquire(const std::string& origin) {
        {
            std::lock_guard lock(mutex);
            auto found = idle.find(origin);
            if (found != idle.end() && !found->second.empty()) {
                Slot slot = found->second.back();
                found->second.pop_back();
                return slot;
            }
        }
        Slot slot{curl_multi_init(), curl_easy_init()};
        if (!slot.multi || !slot.easy) {
            destroy(slot);
            return std::nullopt;
        }
        curl_multi_setopt(slot.multi, CURLMOPT_MAXCONNECTS, 1L);
        return slot;
    }

    // Slots beyond max_idle are destroyed. `idle[origin]` creates an empty entry for an origin
    // seen the first time.
    void release(const std::string& origin, Slot slot) {
        // Nothing of the finished transfer's frame stays referenced; the connection stays.
        curl_easy_reset(slot.easy);
        {
            std::lock_guard lock(mutex);
            auto& slots = idle[origin];
            if (slots.size() < max_idle) {
                slots.push_back(slot);
                return;
            }
        }
        destroy(slot);
    }

    std::size_t count(const std::string& origin) const {
        std::lock_guard lock(mutex);
        auto found = idle.find(origin);
        return found == idle.end() ? 0 : found->second.size();
    }
};

TransferPool::TransferPool(std::size_t max_idle_per_origin) : slots_(std::make_unique<Slots>()) {
    slots_->max_idle = max_idle_per_origin;
}

TransferPool::~TransferPool() = default;

std::size_t TransferPool::idle(const std::string& origin) const { return slots_->count(origin); }

TransferResult TransferPool::run(const std::string& url, const std::function<CURLcode(CURL*)>& configure,
                                 const TransferLimits& limits, const TransferCallbacks& callbacks,
                                 std::stop_token cancel) const {
    // Used for the early exits: no head, no body, only an error.
    TransferResult failed;
    if (CURLcode code = ensure_curl_initialised(); code != CURLE_OK) {
        failed.error =
            TransferError{TransferErrorKind::Other, curl_easy_strerror(code), "HTTP library initialisation failed"};
        return failed;
    }
    fw::this_task::check_abort();
    if (cancel.stop_requested()) {
        failed.error = TransferError{TransferErrorKind::Cancelled, "Request cancelled", {}};
        return failed;
    }

    const std::string origin = origin_of(url);
    auto slot = slots_->acquire(origin);
    if (!slot) {
        failed.error = TransferError{TransferErrorKind::Other, curl_easy_strerror(CURLE_FAILED_INIT), {}};
        return failed;
    }
    CURL* easy = slot->easy;

    Exchange exchange;
    exchange.limits = &limits;
    exchange.callbacks = &callbacks;
    // libcurl writes its detailed failure text here; the buffer lives on this frame, and the reset
    // in `release` drops libcurl's pointer to it.
    char error_detail[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_detail);
    // Off by default; `configure` runs after this and may set it again.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's own "200 Connection established" is not the reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A zero limit sets nothing and leaves the library's default.
    if (limits.connect_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    }
    if (limits.total_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    }
    // The keep-alive value in seconds is used both as the idle time and as the probe interval.
    if (limits.tcp_keepalive.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.tcp_keepalive.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.tcp_keepalive.count()));
    }
    if (limits.forbid_reuse) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    // Progress must be switched on, or libcurl never calls `on_progress`.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // The slot goes back to the pool untouched by a transfer, and the refusal is reported as
    // Setup.
    if (CURLcode refused = configure(easy); refused != CURLE_OK) {
        slots_->release(origin, *slot);
        failed.error = TransferError{TransferErrorKind::Setup, curl_easy_strerror(refused), {}};
        return failed;
    }

    // Restarted after `configure`, so setting up the request is not counted as silence.
    exchange.last_activity = SteadyClock::now();
    const Driven driven = drive(slot->multi, easy, exchange, cancel);
    const std::string detail = error_detail;

    // Pairs that ended with a libcurl error code, including a cap or reader stop, go back to the
    // pool like successful ones.
    if (driven.interrupt != Interrupt::None || exchange.failure) {
        // A transfer cut off midway takes its connection with it.
        Slots::destroy(*slot);
    } else {
        slots_->release(origin, *slot);
    }
    // Rethrown only after the slot was destroyed, so the handles are not lost; the partial result
    // is dropped.
    if (exchange.failure) std::rethrow_exception(exchange.failure);

    // Keeps the head and whatever body arrived, even when an error follows.
    TransferResult result = std::move(exchange.result);
    switch (driven.interrupt) {
        case Interrupt::TaskAborted: throw fw::TaskAborted{};
        case Interrupt::Cancelled:
            result.error = TransferError{TransferErrorKind::Cancelled, "Request cancelled", {}};
            return result;
        case Interrupt::Inactive:
            result.error =
                TransferError{TransferErrorKind::Timeout, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                              fmt::format("no data received for {}", millis_text(limits.inactivity_timeout))};
            return result;
        case Interrupt::None: break;
    }
    if (driven.code == CURLE_OK) return result;
    // Both flags make the write callback answer 0, so libcurl reports only a write error; the
    // flags say which cause it was. At most one of them is set in a run, because the streaming
    // path returns before the cap is checked.
    if (exchange.too_large) {
        result.error =
            TransferError{TransferErrorKind::TooLarge,
                          fmt::format("Response body exceeds the {} limit", byte_size_text(limits.max_body_bytes)),
                          {}};
    } else if (exchange.stopped_by_reader) {
        result.error = TransferError{TransferErrorKind::Stopped, "response stream stopped by its reader", {}};
    } else {
        result.error = TransferError{kind_of(driven.code), curl_easy_strerror(driven.code), detail};
    }
    return result;
}

}  // namespace tavrin::services
