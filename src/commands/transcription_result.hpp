#pragma once
// What becomes of a kept transcript, bound to the application: the decisions of
// dictation/result.hpp with the paste chain, the action state and the orchestrator service
// (the signed-in user's credentials, the phases shown in the toast window).
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/result.hpp"
#include "framework/app.hpp"

namespace tavrin::commands {

// A task of its own, spawned by the transcription task and never awaited; it moves the flow
// on from Transcribing. It belongs to `dictation`: once that has ended it pastes nothing and
// shows nothing. A voice action runs as a task of its own that outlives a cancel of the
// dictation (the action has its own cancel); its end-of-action reset then touches only what no
// newer dictation has taken.
// The paste chain and the voice action of `app`, as the result of a dictation uses them.
dictation::ResultHandling result_handling_of(const fw::AppHandle& app);

void handle_transcription_result(fw::AppHandle app, dictation::Session dictation, std::string transcript,
                                 bool detected, std::optional<std::string> command);

}  // namespace tavrin::commands
