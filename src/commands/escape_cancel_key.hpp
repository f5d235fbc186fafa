#pragma once
// Escape as a global cancel key while a recording runs: taken when the capture has started,
// given back when the recording ends, with the double-Escape state cleared each time.
#include "framework/app.hpp"
#include "framework/result.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {

inline constexpr const char* kEscapeAccelerator = "Escape";

// Fails only when "Escape" cannot be parsed; a key another program holds is logged and the
// recording goes on without it.
fw::Status register_escape_cancel_key(const fw::AppHandle& app, state::AppState& app_state);
// At the end of a stop: a key that was never taken is noted at debug level only.
void release_escape_after_stop(const fw::AppHandle& app, state::AppState& app_state);
// At a cancel: the same, with the cancel's own log wording and no success line.
void release_escape_after_cancel(const fw::AppHandle& app, state::AppState& app_state);
// Forgets a first Escape press: the flag and its time-out task.
void forget_first_escape(state::AppState& app_state);

}  // namespace tavrin::commands
