#pragma once
// The recorder as a dictation uses it: a capture started on the chosen microphone (with the
// default-device check and the level meter's emitter), stopped and encoded, or dropped.
#include <optional>
#include <string>

#include "audio/recorder.hpp"
#include "dictation/desktop.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

// The microphone the settings choose, none for the system default (also when they cannot be read).
std::optional<std::string> chosen_microphone(fw::AppHandle& app);

// These hold the recorder's mutex for their whole work, so two of them never meet inside it;
// each may block while the capture thread starts or ends (5 s at most) and the MP3 is encoded.
dictation::CaptureStart start_capture(const fw::AppHandle& app, audio::RecorderState& recorder,
                                      const std::optional<std::string>& device, bool fast_timeout);
dictation::CaptureStop stop_capture(audio::RecorderState& recorder);
fw::Result<std::optional<std::string>> discard_capture(audio::RecorderState& recorder);
fw::Result<bool> capture_running(audio::RecorderState& recorder);

}  // namespace tavrin::commands
