#pragma once
// The microphone recorder: at most one capture at a time, on a thread of its own that owns
// the input stream; the stream's callback converts each block to 16-bit PCM, meters it and
// ends the capture by itself after silence, without speech (when asked) or at a size limit.
// The capture thread encodes the samples to MP3 while it records, so a stop joins it and finds
// the MP3 all but finished.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "audio/capture.hpp"
#include "audio/channel.hpp"
#include "audio/level_meter.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/guarded.hpp"
#include "framework/result.hpp"

namespace tavrin::audio {

inline constexpr const char* kRecorderTarget = "tavrin_app_lib::audio::recorder";
// Errors and log lines the commands above share with the recorder.
inline constexpr const char* kAlreadyRecordingError = "Already recording";
inline constexpr const char* kNotRecordingError = "Not recording";
// The recorder errors a caller tells apart.
enum class RecorderErrc { AlreadyRecording = 1, NotRecording };

const char* error_domain(RecorderErrc);
const char* error_name(RecorderErrc code);
inline std::error_code make_error_code(RecorderErrc code) noexcept { return fw::error_code_of(code); }
// A capture with neither the chosen nor a default input device.
inline constexpr const char* kNoInputDeviceError = "No input device available";
inline constexpr const char* kNoSpeechCancelledLine = "Recording cancelled: no speech detected within timeout";
// Begins the error of a command that could not lock the recorder.
inline constexpr const char* kRecorderLockError = "Failed to acquire recorder lock: ";

// What ended a capture; the names appear in the "Recording stopped" line.
enum class StopReason : std::uint8_t {
    User = 0,      // a stop request, the size limit, or a closed stop channel
    Silence = 1,   // silence after speech
    NoSpeech = 2,  // no speech within the no-speech limit
};
const char* stop_reason_name(StopReason reason);

inline constexpr float kVoiceThreshold = 0.005f;
inline constexpr std::chrono::seconds kSilenceLimit{3};
inline constexpr std::chrono::seconds kNoSpeechLimit{5};
// 500 MiB of 16-bit samples.
inline constexpr std::uint64_t kMaxSampleBytes = 524'288'000;
inline constexpr std::chrono::milliseconds kStopPollInterval{100};
inline constexpr std::chrono::seconds kStopTimeLimit{5};

using Mp3Bytes = std::vector<std::uint8_t>;

// The MP3 of one recording, made as the samples come: fed in order on the capture thread (blocks
// cut anywhere, channels interleaved) and finished once, when the capture ends. The bytes must be
// those of one call over all the samples.
class Mp3Stream {
public:
    virtual ~Mp3Stream() = default;
    virtual fw::Status encode(std::span<const std::int16_t> samples) = 0;
    virtual fw::Result<Mp3Bytes> finish() = 0;
};
// Opens the MP3 stream of a recording at its sample rate and channel count, or fails with the
// text the stop will report.
using Mp3Encoder =
    std::function<fw::Result<std::unique_ptr<Mp3Stream>>(std::uint32_t sample_rate, std::uint16_t channels)>;
// LAME at the upload settings, logging the "MP3 encoded" line when finished.
fw::Result<std::unique_ptr<Mp3Stream>> open_mp3_stream(std::uint32_t sample_rate, std::uint16_t channels);

// How a stop that did not fail ended.
struct RecordingOutcome {
    enum class Kind { Stopped, SilenceStopped, NoSpeech, Empty };
    Kind kind = Kind::Empty;
    // Stopped and SilenceStopped: the encoded recording.
    Mp3Bytes mp3;
    // Stopped and SilenceStopped, when the recorder keeps samples: the 16-bit PCM the MP3 was
    // made from, as captured.
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Stopped and Empty: the stream had ended by itself (the microphone or the sound server went
    // away), for this reason in the library's words, and the capture with it; the audio is what
    // was heard until then.
    std::optional<std::string> stream_end;
};

// The two views the callback makes of one block.
struct BlockViews {
    std::vector<float> floats;      // −1 … 1
    std::vector<std::int16_t> pcm;  // what the recording keeps
};
BlockViews convert_block(const InputBlock& block);
// The same into views kept from block to block: the audio callback allocates nothing once they
// have grown to the stream's block size.
void convert_block(const InputBlock& block, BlockViews& views);
std::int16_t float_to_pcm(float sample);
// Square root of the mean of the squares; 0 for an empty block.
float block_rms(std::span<const float> samples);

// The silence rules of one capture.
class SilenceDetector {
public:
    explicit SilenceDetector(fw::Clock::time_point start, fw::Clock::duration silence_limit = kSilenceLimit);
    // Takes one block's RMS; answers the reason to stop the capture for, if any. The rule keeps
    // answering on later blocks until the capture is closed.
    std::optional<StopReason> observe(float rms, fw::Clock::time_point now, bool fast_timeout);
    bool speech_detected() const { return speech_detected_; }

private:
    fw::Clock::time_point start_;
    fw::Clock::duration silence_limit_;
    fw::Clock::duration no_speech_limit_ = kNoSpeechLimit;
    std::optional<fw::Clock::time_point> last_voice_;
    float voice_threshold_ = kVoiceThreshold;
    bool speech_detected_ = false;
};

// How often the capture thread takes the samples the callback has kept and encodes them.
inline constexpr std::chrono::milliseconds kEncodeInterval{50};

struct RecorderOptions {
    // Tests lower it to reach the limit with a few blocks.
    std::uint64_t max_sample_bytes = kMaxSampleBytes;
    // Keeps the 16-bit PCM for RecordingOutcome::samples. Without it each block is freed once
    // encoded, so a capture holds little more than its MP3.
    bool keep_samples = true;
};

class AudioRecorder {
public:
    struct RecordingHandle;
    using HandleSlot = fw::Guarded<std::optional<RecordingHandle>>;
    using LevelSlot = fw::Guarded<std::optional<LevelReceiver>>;

    AudioRecorder(std::shared_ptr<AudioCapture> capture, Mp3Encoder encoder, std::shared_ptr<fw::Clock> clock,
                  RecorderOptions options = {});
    // Stops a running capture without waiting for it.
    ~AudioRecorder();
    AudioRecorder(AudioRecorder&&) noexcept;
    AudioRecorder& operator=(AudioRecorder&&) = delete;
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // A capture is held and its thread still runs. A capture that ended by itself reads false
    // while it is still held.
    bool is_recording() const;
    // Starts the capture thread and returns at once, without waiting for the device.
    fw::Status start_recording(std::optional<std::string> device, bool fast_timeout);
    // The level channel of the running capture, once.
    std::optional<LevelReceiver> take_level_receiver();
    // Ends the capture (waiting up to 5 s for its thread) and encodes what it recorded.
    fw::Result<RecordingOutcome> stop_recording();
    // The same, dropping the audio: says how the recording ended.
    fw::Result<std::string> stop_and_discard();
    // For tests and benchmarks: waits (real time, bounded) until the running capture has encoded
    // every sample kept so far, as it has all but the last moment of audio that arrives in real
    // time. False without a running capture or when the time is up.
    bool wait_encoded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Called on the capture thread when a capture has ended by itself with an error of its own
    // (its stream ended, or it could not open its device), once its stop can report it; not
    // for the silence rules, a stop or a discard. It must hand the work on.
    void on_capture_failed(std::function<void()> listener);

private:
    struct EndedListener {
        void tell();
        std::mutex mutex;
        std::function<void()> listener;
    };

    std::shared_ptr<AudioCapture> capture_;
    Mp3Encoder encoder_;
    std::shared_ptr<fw::Clock> clock_;
    RecorderOptions options_;
    // Shared so that the slots outlive any one caller.
    std::shared_ptr<HandleSlot> handle_slot_;
    std::shared_ptr<LevelSlot> level_slot_;
    std::shared_ptr<EndedListener> ended_listener_;
};

// The application's one recorder behind its blocking, poisonable mutex.
class RecorderState final : public fw::Guarded<AudioRecorder> {
public:
    using fw::Guarded<AudioRecorder>::Guarded;
};

// A recorder on the application's capture library (capture_for) and clock, encoding with
// open_mp3_stream unless told otherwise.
std::shared_ptr<RecorderState> make_recorder_state(const fw::AppHandle& app, Mp3Encoder encoder = {});

}  // namespace tavrin::audio

template <>
struct std::is_error_code_enum<tavrin::audio::RecorderErrc> : std::true_type {};
