#include "services/stt_api.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>

#include "config/build_config.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "services/curl_support.hpp"

namespace tavrin::services {
namespace {

using Json = nlohmann::json;

constexpr const char* kTranscribePath = "/api/transcribe";
// How long one wait for socket activity lasts at most; an abort wakes it sooner.
constexpr int kPollIntervalMs = 1000;

// The library's detailed description when it gave one (it already names the failure),
// else the code's general text.
std::string curl_error_text(CURLcode code, const char* detail) {
    if (detail && *detail) {
        std::string text = trim_http_whitespace(detail);
        if (!text.empty()) return text;
    }
    return curl_easy_strerror(code);
}

// Failures that happen before the service could answer at all: the address, the connection
// or its TLS handshake, or a time-out (of connecting or of the whole request).
bool is_connect_or_timeout(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return true;
        default:
            return false;
    }
}

// What the libcurl callbacks of one upload share.
struct Exchange {
    bool final_status_line = false;
    // The final status line and its headers have arrived; what fails after this failed
    // while the body was read.
    bool headers_complete = false;
    std::string body;
    bool aborted = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        exchange->headers_complete = false;
        // An interim "1xx" block is followed by another status line.
        const auto space = line.find(' ');
        exchange->final_status_line = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] != '1';
    } else if (trim_http_whitespace(line).empty() && exchange->final_status_line) {
        exchange->headers_complete = true;
    }
    return bytes;
}

// Drives one transfer on `multi` until it ends or the calling task is aborted. An abort
// wakes the wait at once instead of at the next progress tick.
CURLcode perform(CURLM* multi, CURL* easy, Exchange& exchange) {
    if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    {
        std::stop_callback wake_on_abort(fw::this_task::stop_token(), [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        while (true) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (fw::this_task::is_aborted()) {
                exchange.aborted = true;
                break;
            }
            if (running == 0) break;
            if (curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

bool settings_usable(const SttClientSettings& settings) {
    if (settings.connect_timeout.count() < 0 || settings.request_timeout.count() < 0 ||
        settings.tcp_keepalive.count() < 0) {
        return false;
    }
    if (ensure_curl_initialised() != CURLE_OK) return false;
    // A probe handle proves the library takes these settings.
    CURL* probe = curl_easy_init();
    if (!probe) return false;
    CURLcode code = curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    if (code == CURLE_OK) code = curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
    if (code == CURLE_OK && settings.tcp_keepalive.count() > 0) {
        code = curl_easy_setopt(probe, CURLOPT_TCP_KEEPALIVE, 1L);
        if (code == CURLE_OK) code = curl_easy_setopt(probe, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
        if (code == CURLE_OK) code = curl_easy_setopt(probe, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
    }
    curl_easy_cleanup(probe);
    return code == CURLE_OK;
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Every key of the top-level object that the reader knows, so a repeated one is caught
// (the JSON library itself would quietly keep the last).
std::variant<Json, std::string> parse_object(std::string_view body, std::initializer_list<const char*> listed) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    const auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const char* name : listed) {
                if (key == name && !seen.insert(key).second && !duplicate) duplicate = key;
            }
        }
        return true;
    };
    Json document;
    try {
        document = Json::parse(body.begin(), body.end(), on_event);
    } catch (const Json::exception& error) {
        return std::string(error.what());
    }
    if (!document.is_object()) return std::string("invalid type: ") + document.type_name() + ", expected an object";
    if (duplicate) return fmt::format("duplicate field `{}`", *duplicate);
    return document;
}

std::optional<std::string> required_string(const Json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end()) return fmt::format("missing field `{}`", key);
    if (!found->is_string()) return fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), key);
    out = found->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return fmt::format("invalid type: {}, expected a string or null for `{}`", found->type_name(), key);
    out = found->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> optional_number(const Json& object, const char* key, std::optional<double>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_number()) return fmt::format("invalid type: {}, expected a number or null for `{}`", found->type_name(), key);
    out = found->get<double>();
    return std::nullopt;
}

}  // namespace

std::string SttApiError::to_string() const {
    switch (kind_) {
        case Kind::ApiError: return "API request failed: " + message_;
        case Kind::InvalidAudio: return "Invalid audio data: " + message_;
        case Kind::Network: return "Network error: " + message_;
        case Kind::Auth: return "Authentication failed: " + message_;
        case Kind::RateLimited: return "Rate limited: " + message_;
        case Kind::Configuration: return "Configuration error: " + message_;
    }
    return message_;
}

std::optional<AudioFormat> detect_audio_format(std::span<const std::uint8_t> audio) {
    if (audio.size() >= 3 && audio[0] == 'I' && audio[1] == 'D' && audio[2] == '3') return AudioFormat::Mp3;
    if (audio.size() >= 3 && audio[0] == 0xFF && (audio[1] & 0xE0) == 0xE0) return AudioFormat::Mp3;
    if (audio.size() >= 4 && audio[0] == 'R' && audio[1] == 'I' && audio[2] == 'F' && audio[3] == 'F') return AudioFormat::Wav;
    return std::nullopt;
}

const char* upload_file_name(AudioFormat format) { return format == AudioFormat::Mp3 ? "audio.mp3" : "audio.wav"; }

const char* upload_content_type(AudioFormat format) { return format == AudioFormat::Mp3 ? "audio/mpeg" : "audio/wav"; }

std::variant<SttApiResponse, std::string> parse_stt_response(std::string_view body) {
    auto parsed = parse_object(body, {"text", "format_type", "confidence", "duration_seconds", "language", "raw_text"});
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    const Json& object = std::get<Json>(parsed);

    SttApiResponse response;
    if (auto error = required_string(object, "text", response.text)) return *error;
    if (auto error = required_string(object, "format_type", response.format_type)) return *error;
    const auto confidence = object.find("confidence");
    if (confidence == object.end()) return std::string("missing field `confidence`");
    if (!confidence->is_number()) {
        return fmt::format("invalid type: {}, expected a number for `confidence`", confidence->type_name());
    }
    response.confidence = confidence->get<double>();
    if (auto error = optional_number(object, "duration_seconds", response.duration_seconds)) return *error;
    if (auto error = optional_string(object, "language", response.language)) return *error;
    if (auto error = optional_string(object, "raw_text", response.raw_text)) return *error;
    return response;
}

std::optional<SttApiErrorResponse> parse_stt_error_response(std::string_view body) {
    auto parsed = parse_object(body, {"error", "code"});
    if (!std::holds_alternative<Json>(parsed)) return std::nullopt;
    const Json& object = std::get<Json>(parsed);
    SttApiErrorResponse response;
    if (required_string(object, "error", response.error)) return std::nullopt;
    if (required_string(object, "code", response.code)) return std::nullopt;
    return response;
}

SttApiError::Kind error_kind_for_code(std::string_view code) {
    if (code == "INVALID_AUDIO" || code == "INVALID_INPUT") return SttApiError::Kind::InvalidAudio;
    if (code == "AUTH_ERROR") return SttApiError::Kind::Auth;
    if (code == "RATE_LIMITED") return SttApiError::Kind::RateLimited;
    if (code == "CONFIG_ERROR") return SttApiError::Kind::Configuration;
    return SttApiError::Kind::ApiError;
}

std::string status_with_reason(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

SttClientSettings SttClientSettings::library_defaults() {
    SttClientSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(0);
    settings.request_timeout = std::chrono::milliseconds(0);
    settings.tcp_keepalive = std::chrono::seconds(0);
    settings.max_idle_per_host = std::numeric_limits<std::size_t>::max();
    return settings;
}

// Transfer handles kept between uploads. Each multi handle holds at most one live
// connection, so the idle pairs bound the connections kept to the service.
struct SttApiClient::Pool {
    struct Slot {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };

    std::size_t max_idle = 0;
    std::mutex mutex;
    std::vector<Slot> idle;

    ~Pool() {
        for (Slot& slot : idle) destroy(slot);
    }

    static void destroy(Slot& slot) {
        if (slot.easy) curl_easy_cleanup(slot.easy);
        if (slot.multi) curl_multi_cleanup(slot.multi);
        slot = {};
    }

    std::optional<Slot> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Slot slot = idle.back();
                idle.pop_back();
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

    void release(Slot slot) {
        // Nothing of the finished upload's frame stays referenced; the connection stays.
        curl_easy_reset(slot.easy);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < max_idle) {
                idle.push_back(slot);
                return;
            }
        }
        destroy(slot);
    }
};

SttApiClient::SttApiClient() : SttApiClient(config::kSttBaseUrl) {}

SttApiClient::SttApiClient(std::string base_url, SttClientSettings settings)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      settings_(settings_usable(settings) ? settings : SttClientSettings::library_defaults()),
      pool_(std::make_unique<Pool>()) {
    pool_->max_idle = settings_.max_idle_per_host;
}

SttApiClient::~SttApiClient() = default;

SttApiResult SttApiClient::transcribe(std::vector<std::uint8_t> audio) const {
    using Kind = SttApiError::Kind;
    if (audio.empty()) return SttApiError(Kind::InvalidAudio, "Audio data is empty");
    const auto format = detect_audio_format(audio);
    if (!format) return SttApiError(Kind::InvalidAudio, "Invalid audio format: expected MP3 or WAV");

    fw::this_task::check_abort();
    fw::log::info(kSttApiLogTarget, "Sending {}KB audio to STT API at {}", audio.size() / 1024, base_url_);

    if (CURLcode code = ensure_curl_initialised(); code != CURLE_OK) {
        return SttApiError(Kind::ApiError, curl_easy_strerror(code));
    }
    auto slot = pool_->acquire();
    if (!slot) return SttApiError(Kind::ApiError, curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* easy = slot->easy;

    // One part: the recording, named as the service expects.
    CurlMime form(curl_mime_init(easy));
    CURLcode part_code = form ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    if (part_code == CURLE_OK) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        part_code = part ? CURLE_OK : CURLE_OUT_OF_MEMORY;
        if (part_code == CURLE_OK) part_code = curl_mime_name(part, "audio");
        if (part_code == CURLE_OK) part_code = curl_mime_filename(part, upload_file_name(*format));
        if (part_code == CURLE_OK) part_code = curl_mime_type(part, upload_content_type(*format));
        if (part_code == CURLE_OK) {
            part_code = curl_mime_data(part, reinterpret_cast<const char*>(audio.data()), audio.size());
        }
    }
    if (part_code != CURLE_OK) {
        form.reset();
        pool_->release(*slot);
        return SttApiError(Kind::ApiError, fmt::format("Failed to create audio part: {}", curl_easy_strerror(part_code)));
    }
    // The part holds its own copy now.
    audio.clear();
    audio.shrink_to_fit();

    // An empty "Expect:" keeps libcurl from waiting for a "100 Continue" before large bodies.
    CurlSlist headers(curl_slist_append(nullptr, "Expect:"));

    Exchange exchange;
    char error_detail[CURL_ERROR_SIZE] = {0};
    const std::string url = base_url_ + kTranscribePath;

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_detail);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (settings_.connect_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    }
    if (settings_.request_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
    }
    if (settings_.tcp_keepalive.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive.count()));
    }
    if (settings_.max_idle_per_host == 0) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, stop_when_task_aborted<Exchange>);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = perform(slot->multi, easy, exchange);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (exchange.aborted || fw::this_task::is_aborted()) {
        // The request in flight goes with its connection; nothing more is said about it.
        Pool::destroy(*slot);
        throw fw::TaskAborted{};
    }
    pool_->release(*slot);

    if (code != CURLE_OK) {
        const std::string text = curl_error_text(code, error_detail);
        if (exchange.headers_complete) return SttApiError(Kind::Network, fmt::format("Failed to read response: {}", text));
        if (is_connect_or_timeout(code)) {
            return SttApiError(Kind::Network, fmt::format("Failed to connect to STT API: {}", text));
        }
        return SttApiError(Kind::ApiError, text);
    }

    if (status >= 200 && status < 300) {
        auto parsed = parse_stt_response(exchange.body);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            return SttApiError(Kind::ApiError, fmt::format("Failed to parse response: {} - {}", *error, exchange.body));
        }
        auto& response = std::get<SttApiResponse>(parsed);
        fw::log::info(kSttApiLogTarget, "STT API response: {} chars, format: {}, confidence: {:.2f}", response.text.size(),
                      response.format_type, response.confidence);
        return std::move(response);
    }

    auto refusal = parse_stt_error_response(exchange.body);
    if (!refusal) return SttApiError(Kind::ApiError, fmt::format("HTTP {}: {}", status_with_reason(status), exchange.body));
    return SttApiError(error_kind_for_code(refusal->code), std::move(refusal->error));
}

}  // namespace tavrin::services
