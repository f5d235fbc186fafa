#pragma once
// The recording commands of one dictation: start the capture, stop it and hand its MP3 to the
// transcription, or cancel whatever stage the dictation is at.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "audio/recorder.hpp"
#include "commands/dictation_steps.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/guarded.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "state/recording_config.hpp"

namespace tavrin::commands {

// The recording options are read again once their entry is this old.
inline constexpr std::chrono::seconds kRecordingConfigMaxAge{300};
// Smaller MP3s hold no audio worth sending.
inline constexpr std::size_t kMinTranscribableMp3Bytes = 101;
inline constexpr std::uint64_t kRecordingToastMs = 2000;
inline constexpr std::uint64_t kRecordingErrorToastMs = 2500;

inline constexpr const char* kInvalidCredentialsError = "Invalid credentials to use desktop app";
inline constexpr const char* kInvalidCredentialsMessage = "Invalid Credentials to use voice features";
inline constexpr const char* kCannotStartError = "Cannot start recording in current state";

// The start_recording errors a caller tells apart.
enum class StartRecordingErrc {
    // The flow was not idle: another start came first.
    CannotStart = 1,
};

const char* error_domain(StartRecordingErrc);
const char* error_name(StartRecordingErrc code);
inline std::error_code make_error_code(StartRecordingErrc code) noexcept { return fw::error_code_of(code); }

// Where a stop sends a usable recording. The real program starts transcription_task; a test
// manages one of these to see what a stop hands over without reaching the service.
struct TranscriptionLauncher {
    std::function<void(fw::AppHandle app, dictation::Session dictation, std::vector<std::uint8_t> mp3,
                       std::size_t size_kb)>
        run;
};

// What the start reads its recording options with: the clock, the cache in AppState and a way
// to prove that the settings store opens. Enough to run the step without a whole application.
struct RecordingConfigSource {
    fw::Clock& clock;
    fw::RwLock<std::optional<state::CachedRecordingConfig>>& cache;
    std::function<fw::Status()> open_settings;
};

// The cached options while younger than kRecordingConfigMaxAge, else options read anew (the
// settings store opening) and cached; "Configuration error: ..." when the store does not open.
fw::Result<state::RecordingConfig> load_recording_config(const RecordingConfigSource& source);

// The toast text for a recorder that could not start, judged by its error text.
const char* recorder_start_toast_text(const std::string& error);

// Starts a capture and moves the flow through Starting to Recording.
fw::Status start_recording(fw::AppHandle& app, audio::RecorderState& recorder, bool fast_timeout);
// Asked, while the dictation lock is still held, what follows a start with this outcome: true
// stops the recording at once, under the same hold, so no other start or stop comes between.
using AfterStart = std::function<bool(const fw::Status& started)>;
struct StartThenStop {
    fw::Status started;
    // The stop's answer, when `after` asked for one.
    std::optional<fw::Result<std::string>> stopped;
};
StartThenStop start_recording(fw::AppHandle& app, audio::RecorderState& recorder, bool fast_timeout,
                              const AfterStart& after);
// The same with the managed recorder (the page command).
fw::Status start_recording(fw::AppHandle& app, bool fast_timeout);

// Ends the capture; a usable recording goes to the transcription task, anything else ends at
// Idle with a toast. The empty text on success.
fw::Result<std::string> stop_recording(fw::AppHandle& app, audio::RecorderState& recorder);
fw::Result<std::string> stop_recording(fw::AppHandle& app);

// Drops the dictation at whatever stage it is and returns the flow to Idle.
fw::Status cancel_recording(fw::AppHandle& app);

// Before the process ends: the live dictation ends, a running capture is stopped and its
// threads joined (its audio dropped) and Escape goes back to the other programs. Blocks while
// the capture thread ends (the recorder's 5 s at most).
void end_recording_for_exit(fw::AppHandle& app);

}  // namespace tavrin::commands

template <>
struct std::is_error_code_enum<tavrin::commands::StartRecordingErrc> : std::true_type {};
