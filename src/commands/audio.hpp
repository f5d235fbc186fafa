#pragma once
// The recording commands of the pages: each binds its arguments to a request of the
// application's dictations (dictation/decider.hpp), which decides it in its turn. Also the
// recording options a start reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/dictation.hpp"
#include "dictation/start.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/guarded.hpp"
#include "framework/result.hpp"
#include "state/recording_config.hpp"

namespace tavrin::commands {

// The recording options are read again once their entry is this old.
inline constexpr std::chrono::seconds kRecordingConfigMaxAge{300};

inline constexpr const char* kInvalidCredentialsError = dictation::kInvalidCredentialsError;
inline constexpr const char* kCannotStartError = dictation::kCannotStartError;
using dictation::recorder_start_toast_text;

// Where a stop sends a usable recording. The real program runs the transcription; a test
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

// Starts a capture and moves the flow through Starting to Recording; with `fast_timeout` the
// capture also ends after 5 s without speech.
fw::Status start_recording(fw::AppHandle& app, bool fast_timeout);
// Ends the capture; a usable recording goes to the transcription, anything else ends at Idle
// with a toast. The empty text on success.
fw::Result<std::string> stop_recording(fw::AppHandle& app);
// Drops the dictation at whatever stage it is and returns the flow to Idle.
fw::Status cancel_recording(fw::AppHandle& app);
// Before the process ends: the live dictation ends, a running capture is stopped and its
// threads joined (its audio dropped) and Escape goes back to the other programs. Blocks while
// the capture thread ends (the recorder's 5 s at most).
void end_recording_for_exit(fw::AppHandle& app);

}  // namespace tavrin::commands
