#pragma once
// What becomes of a kept transcript: dictation is pasted into the focused application, the
// wake phrase alone gets a hint, the wake phrase with a command runs as a voice action through
// the orchestrator service, its phases shown in the toast window.
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "framework/app.hpp"

namespace tavrin::commands {

// A task of its own, spawned by the transcription task and never awaited; it moves the flow
// on from Transcribing. It belongs to `dictation`: once that has ended it pastes nothing and
// shows nothing. A voice action runs as a task of its own that outlives a cancel of the
// dictation (the action has its own cancel); its end-of-action reset then touches only what no
// newer dictation has taken.
void handle_transcription_result(fw::AppHandle app, dictation::Session dictation, std::string transcript,
                                 bool detected, std::optional<std::string> command);

}  // namespace tavrin::commands
