#pragma once
// What becomes of a kept transcript, bound to the application: the decisions of
// dictation/result.hpp with the paste chain, the action state and the orchestrator service
// (the signed-in user's credentials, the phases shown in the toast window).
#include <functional>
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/desktop.hpp"
#include "dictation/result.hpp"
#include "framework/app.hpp"
#include "services/action_state.hpp"

namespace tavrin::commands {

// The paste chain behind the dictation's gate; a failure names the toast that tells the user.
dictation::PasteOutcome paste_transcript(fw::AppHandle& app, const std::string& text,
                                         std::function<bool()> may_set_clipboard, std::function<bool()> may_send_keys);

// Carries a voice action's command out through the orchestrator service with the signed-in
// user's credentials, its phases told through `manager`; credentials the service refuses are
// forgotten. Blocks until the action ends.
void run_voice_action_command(fw::AppHandle& app, services::ActionStateManager& manager, const std::string& command);

// A task of its own, spawned by the transcription task and never awaited; it moves the flow
// on from Transcribing. It belongs to `dictation`: once that has ended it pastes nothing and
// shows nothing. A voice action runs as a task of its own that outlives a cancel of the
// dictation (the action has its own cancel); its end-of-action reset then touches only what no
// newer dictation has taken.
void handle_transcription_result(fw::AppHandle app, dictation::Session dictation, std::string transcript,
                                 bool detected, std::optional<std::string> command);

}  // namespace tavrin::commands
