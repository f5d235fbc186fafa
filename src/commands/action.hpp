#pragma once
// The voice-action commands: the current action state, whether one runs, and cancelling it.
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr const char* kActionCommandLogTarget = "tavrin_app_lib::commands::action";

// The ActionState record; answered on the main thread.
fw::Result<fw::Json> get_action_state(const fw::AppHandle& app);
// true unless the phase is Idle; answered on the main thread.
fw::Result<fw::Json> is_action_active(const fw::AppHandle& app);
// Raises the cancel request and moves a running action to Error("Action cancelled"); null.
fw::Result<fw::Json> cancel_action(const fw::AppHandle& app);

}  // namespace tavrin::commands
