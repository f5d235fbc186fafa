#pragma once
// The recording commands of the pages: each binds its arguments to a request of the
// application's dictations (dictation/decider.hpp), which decides it in its turn.
#include <string>

#include "dictation/start.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr const char* kInvalidCredentialsError = dictation::kInvalidCredentialsError;
inline constexpr const char* kCannotStartError = dictation::kCannotStartError;
using dictation::recorder_start_toast_text;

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
