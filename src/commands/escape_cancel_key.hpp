#pragma once
// Escape as a global cancel key while a recording runs: taken when the capture has started and
// given back when the recording ends. The double-Escape state is the dictation's own.
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr const char* kEscapeAccelerator = "Escape";

// Fails only when "Escape" cannot be parsed; a key another program holds is logged and the
// recording goes on without it.
fw::Status register_escape_cancel_key(const fw::AppHandle& app);
// At the end of a stop: a key that was never taken is noted at debug level only.
void release_escape_after_stop(const fw::AppHandle& app);
// At a cancel: the same, with the cancel's own log wording and no success line.
void release_escape_after_cancel(const fw::AppHandle& app);

}  // namespace tavrin::commands
