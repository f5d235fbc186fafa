#pragma once
// The speech-to-text service's client: uploads one recording as a multipart form and reads
// the transcript, or names what went wrong. It keeps its own connections and time-outs, keeps
// at most a few MiB of any reply and refuses a transcript too long to be a dictation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/result.hpp"
#include "services/http_transfer.hpp"

namespace tavrin::services {

inline constexpr const char* kSttApiLogTarget = "tavrin_app_lib::services::stt_api";
// A longer transcript is refused rather than pasted.
inline constexpr std::size_t kMaxTranscriptCharacters = 100'000;

// The reply of a successful upload; only text, format_type and confidence are used.
struct SttApiResponse {
    std::string text;
    std::string format_type;
    double confidence = 0.0;
    std::optional<double> duration_seconds;
    std::optional<std::string> language;
    std::optional<std::string> raw_text;
};

// The reply of a refused upload.
struct SttApiErrorResponse {
    std::string error;
    std::string code;
};

// What can go wrong with an upload: the code of every error that transcribe answers.
enum class SttApiErrc { ApiError = 1, InvalidAudio, Network, Auth, RateLimited, Configuration };

const char* error_domain(SttApiErrc);
const char* error_name(SttApiErrc code);
inline std::error_code make_error_code(SttApiErrc code) noexcept { return fw::error_code_of(code); }

// The error of that code; its message is the kind's prefix followed by `message`, e.g.
// "Network error: ...".
fw::Error stt_api_error(SttApiErrc code, std::string_view message);

enum class AudioFormat { Mp3, Wav };

// MP3 (an ID3 tag or an MPEG frame sync) or WAV ("RIFF"), judged by the first bytes.
std::optional<AudioFormat> detect_audio_format(std::span<const std::uint8_t> audio);
// "audio.mp3" / "audio.wav"
const char* upload_file_name(AudioFormat format);
// "audio/mpeg" / "audio/wav"
const char* upload_content_type(AudioFormat format);

// The reply body of a success status, or the reader's error text. Unlisted keys are
// ignored; a listed key given twice makes the body unreadable.
fw::Result<SttApiResponse> parse_stt_response(std::string_view body);
// The reply body of a failure status, when it is such an object.
std::optional<SttApiErrorResponse> parse_stt_error_response(std::string_view body);
// The error kind that a failure reply's code stands for (compared exactly).
SttApiErrc error_kind_for_code(std::string_view code);
// "503 Service Unavailable"; "599 <unknown status code>" for a number without a phrase.
std::string status_with_reason(long status);

struct SttClientSettings {
    // Zero means no limit.
    std::chrono::milliseconds connect_timeout{5'000};
    // From the start of connecting to the end of the response body; zero means no limit.
    std::chrono::milliseconds request_timeout{60'000};
    // Zero leaves keep-alive probes off.
    std::chrono::seconds tcp_keepalive{30};
    std::size_t max_idle_per_host = 4;
    // A reply body larger than this is an error (the upload is not limited by it).
    std::size_t max_body_bytes = kMaxReplyBodyBytes;

    // What the HTTP library does when told nothing.
    static SttClientSettings library_defaults();
};

class SttApiClient {
public:
    // Talks to the speech-to-text service fixed at build time.
    SttApiClient();
    // Another origin (tests, loopback); a trailing slash is dropped. Settings the HTTP
    // library refuses are replaced by its defaults.
    explicit SttApiClient(std::string base_url, SttClientSettings settings = {});
    ~SttApiClient();
    SttApiClient(const SttApiClient&) = delete;
    SttApiClient& operator=(const SttApiClient&) = delete;

    // One upload, one HTTP request at most. Throws fw::TaskAborted when the calling task is
    // aborted meanwhile; the connection in flight is then dropped. Every error message is
    // cut to its first KiB.
    fw::Result<SttApiResponse> transcribe(std::vector<std::uint8_t> audio) const;

    const std::string& base_url() const { return base_url_; }
    const SttClientSettings& settings() const { return settings_; }

private:
    std::string base_url_;
    SttClientSettings settings_;
    std::unique_ptr<TransferPool> pool_;
};

}  // namespace tavrin::services

template <>
struct std::is_error_code_enum<tavrin::services::SttApiErrc> : std::true_type {};
