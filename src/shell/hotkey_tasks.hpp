#pragma once
// The work a hotkey event hands off: each runs as a task of its own, so the key handler on
// the main thread never waits for recording work or for a timer.
#include <chrono>
#include <cstdint>

#include "framework/app.hpp"

namespace tavrin {

// After a first Escape press, a second one within this window cancels.
inline constexpr std::chrono::seconds kEscapeSecondPressWindow{3};
// The first-Escape hint stays on screen this long.
inline constexpr std::chrono::seconds kEscapeHintDisplayTime{2};

// Start a recording (fast no-speech time-out off); a failure moves the flow to Error. A stop
// the handler remembered during the start runs right after a start that succeeded.
void hotkey_toggle_start(fw::AppHandle app);
void hotkey_ptt_start(fw::AppHandle app);
// Stop the recording; a failure is only logged, the flow stays where the stop left it.
void hotkey_toggle_stop(fw::AppHandle app);
void hotkey_ptt_stop(fw::AppHandle app);
// Cancel the dictation after a second Escape press.
void hotkey_esc_cancel(fw::AppHandle app);
// Cancel the running voice action after a second Escape press (cancel_action).
void hotkey_esc_cancel_action(fw::AppHandle app);

// Hides the toast window once the first-Escape hint has been shown long enough, unless a newer
// dictation has shown the toast since (`shown_for` is the showing's number, note_toast_shown).
void toast_auto_hide_task(fw::AppHandle app, std::uint64_t shown_for);
// Closes the second-press window: clears the Escape-pending flag.
void esc_timeout_task(fw::AppHandle app);

}  // namespace tavrin
