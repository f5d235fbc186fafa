/*
 * Implements the speech-to-text client. transcribe checks that the bytes start like MP3 or WAV,
 * then builds a one-part multipart upload inside a configure callback that the transfer pool runs
 * on its curl handle. It sorts every outcome into an SttApiErrc: a 2xx body goes through
 * parse_stt_response, and any other status goes through parse_stt_error_response, whose code picks
 * the kind via error_kind_for_code. Both readers share parse_object, which also rejects a repeated
 * known key. The constructor's settings are first tried on a probe handle, and library_defaults
 * replaces them if curl refuses any. Messages carrying reply text go through bounded.
 */
#include "services/stt_api.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "config/build_config.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "services/curl_support.hpp"
#include "utils/text_cut.hpp"

namespace tavrin::services {
namespace {

using Json = nlohmann::json;

constexpr const char* kTranscribePath = "/api/transcribe";

// The library's detailed description when it gave one (it already names the failure),
// else the code's general text.
std::string transfer_error_text(const TransferError& error) {
    // A detail made only of whitespace counts as none, so the summary is used instead.
    std::string text = trim_http_whitespace(error.detail);
    return text.empty() ? error.summary : text;
}

// A reply may be megabytes long; what the log and the pages get of it is not.
fw::Error bounded(SttApiErrc code, std::string_view message) {
    // Only `message` is cut; the kind's prefix is added afterwards by stt_api_error, so the prefix
    // itself is never cut away.
    return stt_api_error(code, utils::cut_error_text(message));
}

std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    // Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx),
    // so "é", which is two bytes, counts as one. Malformed input is counted the same way, without
    // validation.
    for (unsigned char byte : utf8) count += (byte & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Negative durations are refused before curl is touched. The rest are set on a throwaway handle,
// and the first option curl rejects makes the whole settings unusable.
bool settings_usable(const SttClientSettings& settings) {
    if (settings.connect_timeout.count() < 0 || settings.request_timeout.count() < 0 ||
        settings.tcp_keepalive.count() < 0) {
        return false;
    }
    // Global curl initialisation has to succeed before an easy handle can be created.
    if (ensure_curl_initialised() != CURLE_OK) return false;
    // A probe handle proves the library takes these settings.
    CURL* probe = curl_easy_init();
    if (!probe) return false;
    CURLcode code =
        curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    if (code == CURLE_OK)
        code = curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
    // Keep-alive options are tried only for a positive interval, since zero leaves the probes off.
    if (code == CURLE_OK && settings.tcp_keepalive.count() > 0) {
        code = curl_easy_setopt(probe, CURLOPT_TCP_KEEPALIVE, 1L);
        if (code == CURLE_OK)
            code = curl_easy_setopt(probe, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
        if (code == CURLE_OK)
            code = curl_easy_setopt(probe, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
    }
    // The probe handle is released whatever codes the options returned.
    curl_easy_cleanup(probe);
    return code == CURLE_OK;
}

// A base ending in one or more slashes loses all of them, so appending kTranscribePath yields
// exactly one slash at the joint.
std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Every key of the top-level object that the reader knows, so a repeated one is caught
// (the JSON library itself would quietly keep the last).
fw::Result<Json> parse_object(std::string_view body, std::initializer_list<const char*> listed) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    // Depth 1 is the top-level object, so keys of nested objects are not counted. Only the listed
    // names are tracked, and only the first name found repeated is reported.
    const auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const char* name : listed) {
                // seen.insert reports false in .second for a name already met; duplicate keeps the
                // first such name.
                if (key == name && !seen.insert(key).second && !duplicate) duplicate = key;
            }
        }
        // Returning true keeps every parsed value, so the callback only observes and never
        // filters.
        return true;
    };
    Json document;
    try {
        document = Json::parse(body.begin(), body.end(), on_event);
    } catch (const Json::exception& error) {
        // A syntax error answers the JSON library's own message text.
        return fw::err(error.what());
    }
    // A body that is an array or a scalar is refused with its type name, e.g. "invalid type:
    // array, expected an object".
    if (!document.is_object())
        return fw::err(std::string("invalid type: ") + document.type_name() + ", expected an object");
    if (duplicate) return fw::err(fmt::format("duplicate field `{}`", *duplicate));
    return document;
}

// Answers an error text on failure and nothing on success, writing `out` only on success. A
// present null counts as the wrong type here, unlike in optional_string.
std::optional<std::string> required_string(const Json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end()) return fmt::format("missing field `{}`", key);
    if (!found->is_string())
        return fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), key);
    out = found->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
    const auto found = object.find(key);
    // An absent field and a null field both leave `out` unchanged.
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string())
        return fmt::format("invalid type: {}, expected a string or null for `{}`", found->type_name(), key);
    out = found->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> optional_number(const Json& object, const char* key, std::optional<double>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_number())
        return fmt::format("invalid type: {}, expected a number or null for `{}`", found->type_name(), key);
    // Integers are accepted too and converted to double.
    out = found->get<double>();
    return std::nullopt;
}

}  // namespace

const char* error_domain(SttApiErrc) { return "stt_api"; }

// These texts also serve as the message prefixes built by stt_api_error. The trailing return
// covers a value outside the enumerators.
const char* error_name(SttApiErrc code) {
    switch (code) {
        case SttApiErrc::ApiError: return "API request failed";
        case SttApiErrc::InvalidAudio: return "Invalid audio data";
        case SttApiErrc::Network: return "Network error";
        case SttApiErrc::Auth: return "Authentication failed";
        case SttApiErrc::RateLimited: return "Rate limited";
        case SttApiErrc::Configuration: return "Configuration error";
    }
    return "unknown";
}

// Example: Network with "timed out" gives the message "Network error: timed out".
fw::Error stt_api_error(SttApiErrc code, std::string_view message) {
    return fw::err(code, fmt::format("{}: {}", error_name(code), message));
}

// Only the first bytes are checked, so any body that begins with these bytes is accepted as that
// format.
std::optional<AudioFormat> detect_audio_format(std::span<const std::uint8_t> audio) {
    if (audio.size() >= 3 && audio[0] == 'I' && audio[1] == 'D' && audio[2] == '3') return AudioFormat::Mp3;
    // 0xFF followed by a byte whose top three bits are set marks an MPEG frame header that has no
    // ID3 tag in front of it.
    if (audio.size() >= 3 && audio[0] == 0xFF && (audio[1] & 0xE0) == 0xE0) return AudioFormat::Mp3;
    if (audio.size() >= 4 && audio[0] == 'R' && audio[1] == 'I' && audio[2] == 'F' && audio[3] == 'F')
        return AudioFormat::Wav;
    return std::nullopt;
}

const char* upload_file_name(AudioFormat format) { return format == AudioFormat::Mp3 ? "audio.mp3" : "audio.wav"; }

const char* upload_content_type(AudioFormat format) { return format == AudioFormat::Mp3 ? "audio/mpeg" : "audio/wav"; }

fw::Result<SttApiResponse> parse_stt_response(std::string_view body) {
    // Only these six names are watched for repeats; other keys, repeated or not, are ignored.
    auto parsed = parse_object(body, {"text", "format_type", "confidence", "duration_seconds", "language", "raw_text"});
    if (!parsed) return parsed.failure();
    const Json& object = parsed.value();

    SttApiResponse response;
    if (auto error = required_string(object, "text", response.text)) return fw::err(*error);
    if (auto error = required_string(object, "format_type", response.format_type)) return fw::err(*error);
    // confidence is required like text and format_type, but it has to be a number, and an integer
    // is accepted.
    const auto confidence = object.find("confidence");
    if (confidence == object.end()) return fw::err("missing field `confidence`");
    if (!confidence->is_number()) {
        return fw::err(fmt::format("invalid type: {}, expected a number for `confidence`", confidence->type_name()));
    }
    response.confidence = confidence->get<double>();
    // Optional fields are read after the required ones, so the error answered is the first failing
    // field in this order.
    if (auto error = optional_number(object, "duration_seconds", response.duration_seconds)) return fw::err(*error);
    if (auto error = optional_string(object, "language", response.language)) return fw::err(*error);
    if (auto error = optional_string(object, "raw_text", response.raw_text)) return fw::err(*error);
    return response;
}

// Any defect makes this nullopt: not JSON, not an object, a repeated error or code key, or a
// missing or non-string field. transcribe then reports the status and a prefix of the raw body
// instead.
std::optional<SttApiErrorResponse> parse_stt_error_response(std::string_view body) {
    auto parsed = parse_object(body, {"error", "code"});
    if (!parsed) return std::nullopt;
    const Json& object = parsed.value();
    SttApiErrorResponse response;
    if (required_string(object, "error", response.error)) return std::nullopt;
    if (required_string(object, "code", response.code)) return std::nullopt;
    return response;
}

// Codes are compared exactly, so "auth_error" or any unknown code falls back to ApiError.
SttApiErrc error_kind_for_code(std::string_view code) {
    if (code == "INVALID_AUDIO" || code == "INVALID_INPUT") return SttApiErrc::InvalidAudio;
    if (code == "AUTH_ERROR") return SttApiErrc::Auth;
    if (code == "RATE_LIMITED") return SttApiErrc::RateLimited;
    if (code == "CONFIG_ERROR") return SttApiErrc::Configuration;
    return SttApiErrc::ApiError;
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

// Zero timeouts and zero keep-alive mean no limit and no probes. The unbounded idle count makes
// forbid_reuse false in transcribe. max_body_bytes keeps its default.
SttClientSettings SttClientSettings::library_defaults() {
    SttClientSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(0);
    settings.request_timeout = std::chrono::milliseconds(0);
    settings.tcp_keepalive = std::chrono::seconds(0);
    settings.max_idle_per_host = std::numeric_limits<std::size_t>::max();
    return settings;
}

SttApiClient::SttApiClient() : SttApiClient(config::kSttBaseUrl) {}

// The members are declared as base_url_, settings_, pool_, so settings_ is already the checked
// value when pool_ reads max_idle_per_host from it.
SttApiClient::SttApiClient(std::string base_url, SttClientSettings settings)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      settings_(settings_usable(settings) ? settings : SttClientSettings::library_defaults()),
      pool_(std::make_unique<TransferPool>(settings_.max_idle_per_host)) {}

SttApiClient::~SttApiClient() = default;

fw::Result<SttApiResponse> SttApiClient::transcribe(std::vector<std::uint8_t> audio) const {
    using Kind = SttApiErrc;
    // Empty input is refused before format detection, which would also reject it but with the less
    // specific format message.
    if (audio.empty()) return stt_api_error(Kind::InvalidAudio, "Audio data is empty");
    const auto format = detect_audio_format(audio);
    if (!format) return stt_api_error(Kind::InvalidAudio, "Invalid audio format: expected MP3 or WAV");

    // Throws fw::TaskAborted if the task was aborted before any network work starts.
    fw::this_task::check_abort();
    // The size is logged in whole KiB, rounding down, so a recording under 1024 bytes logs as 0KB.
    fw::log::info(kSttApiLogTarget, "Sending {}KB audio to STT API at {}", audio.size() / 1024, base_url_);

    // One part: the recording, named as the service expects.
    CurlMime form;
    CurlSlist headers;
    // configure runs against the pool's curl handle. form and headers live outside the lambda
    // because the handle keeps pointers to them, and those must stay valid until the transfer
    // ends, which is inside this function.
    const auto configure = [&](CURL* easy) -> CURLcode {
        form.reset(curl_mime_init(easy));
        if (!form) return CURLE_OUT_OF_MEMORY;
        curl_mimepart* part = curl_mime_addpart(form.get());
        if (!part) return CURLE_OUT_OF_MEMORY;
        CURLcode code = curl_mime_name(part, "audio");
        if (code == CURLE_OK) code = curl_mime_filename(part, upload_file_name(*format));
        if (code == CURLE_OK) code = curl_mime_type(part, upload_content_type(*format));
        if (code == CURLE_OK) code = curl_mime_data(part, reinterpret_cast<const char*>(audio.data()), audio.size());
        if (code != CURLE_OK) return code;
        // The part holds its own copy now.
        audio.clear();
        audio.shrink_to_fit();
        // An empty "Expect:" keeps libcurl from waiting for a "100 Continue" before large bodies.
        headers.reset(curl_slist_append(nullptr, "Expect:"));
        if (!headers) return CURLE_OUT_OF_MEMORY;
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
        return curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    };

    TransferLimits limits;
    limits.connect_timeout = settings_.connect_timeout;
    limits.total_timeout = settings_.request_timeout;
    limits.tcp_keepalive = settings_.tcp_keepalive;
    limits.max_body_bytes = settings_.max_body_bytes;
    // A client allowed zero idle connections per host forbids reuse, so every request opens its
    // own connection.
    limits.forbid_reuse = settings_.max_idle_per_host == 0;

    const std::string url = base_url_ + kTranscribePath;
    // The request in flight of an aborted task goes with its connection (fw::TaskAborted).
    TransferResult reply = pool_->run(url, configure, limits, TransferCallbacks{});

    if (reply.error) {
        const TransferError& error = *reply.error;
        // A too-large reply uses the summary alone; the detail is not consulted.
        if (error.kind == TransferErrorKind::TooLarge) return bounded(Kind::ApiError, error.summary);
        const std::string text = transfer_error_text(error);
        // A Setup failure is reported as an ApiError carrying the summary, not the detail.
        if (error.kind == TransferErrorKind::Setup) {
            return bounded(Kind::ApiError, fmt::format("Failed to create audio part: {}", error.summary));
        }
        // Once the response head has arrived, any later failure is a Network error about reading.
        // This is checked before the timeout and connect kinds, so a timeout in the middle of the
        // body lands here.
        if (reply.head_received) return bounded(Kind::Network, fmt::format("Failed to read response: {}", text));
        // Before any head, timeouts and connection failures are Network errors; every other
        // transfer error is an ApiError.
        if (error.kind == TransferErrorKind::Timeout || error.kind == TransferErrorKind::Connect) {
            return bounded(Kind::Network, fmt::format("Failed to connect to STT API: {}", text));
        }
        return bounded(Kind::ApiError, text);
    }

    const long status = reply.head.status;
    const std::string& body = reply.body;
    // Only 2xx counts as success; 1xx and 3xx statuses take the error-body path below.
    if (status >= 200 && status < 300) {
        auto parsed = parse_stt_response(body);
        if (!parsed) {
            // The reader's error text is followed by a prefix of the body limited by
            // kErrorTextLimitBytes, and bounded cuts the whole message again.
            return bounded(Kind::ApiError, fmt::format("Failed to parse response: {} - {}", parsed.error(),
                                                       utils::utf8_prefix(body, utils::kErrorTextLimitBytes)));
        }
        auto& response = parsed.value();
        // The logged count is bytes, since text.size() counts UTF-8 bytes, unlike the character
        // limit checked below.
        fw::log::info(kSttApiLogTarget, "STT API response: {} chars, format: {}, confidence: {:.2f}",
                      response.text.size(), response.format_type, response.confidence);
        // Code points are compared, not bytes: 100'001 characters are refused. This message
        // contains only numbers, so it does not go through bounded.
        if (const std::size_t characters = character_count(response.text); characters > kMaxTranscriptCharacters) {
            return stt_api_error(Kind::ApiError, fmt::format("Transcript too long: {} characters (at most {})",
                                                             characters, kMaxTranscriptCharacters));
        }
        return std::move(response);
    }

    // A failure body such as {"error":"...","code":"RATE_LIMITED"} yields a RateLimited error
    // carrying the server's text. Any other body becomes an ApiError built from the status line
    // and the start of the body.
    auto refusal = parse_stt_error_response(body);
    if (!refusal) {
        return bounded(Kind::ApiError, fmt::format("HTTP {}: {}", status_with_reason(status),
                                                   utils::utf8_prefix(body, utils::kErrorTextLimitBytes)));
    }
    return bounded(error_kind_for_code(refusal->code), refusal->error);
}

}  // namespace tavrin::services
