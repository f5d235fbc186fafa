#pragma once
// Short feedback in the window "toast": an event named after the toast's kind tells its page
// what to show, and the window is shown and hidden again after the caller's display time.
#include <chrono>
#include <cstdint>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace tavrin {

inline constexpr const char* kToastWindowLabel = "toast";
inline constexpr const char* kWindowCommandsTarget = dictation::kWindowLogTarget;
inline constexpr std::chrono::milliseconds kPillResetDelay = dictation::kPillResetDelay;

// A toast without text: the event carries null.
void show_toast(const fw::AppHandle& app, const std::string& kind, std::uint64_t duration_ms);
// A toast with a message: the event carries the text.
void show_toast_with_message(const fw::AppHandle& app, const std::string& kind, const std::string& message,
                             std::uint64_t duration_ms);

// Starts a task that, 2.5 s later, moves the flow to Idle, hides the pill and ends the
// dictation, so that a reported failure stays on screen for a moment. Once a newer dictation
// has started, the flow is that one's; the pill is hidden all the same unless the newer one is
// live (a newer start that failed leaves no pill of its own). The handle is only for waiting.
fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app, dictation::Session session);
// The same for the dictation live at the call, if any.
fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app);

// Command of the toast page, which hides its window once it has shown what it had to show.
fw::Status hide_toast_window(const fw::AppHandle& app);

}  // namespace tavrin
