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

}  // namespace tavrin::commands
