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
#include "state/floating_window.hpp"
#include "utils/log_targets.hpp"

namespace tavrin {

inline constexpr std::chrono::milliseconds kPillResetDelay = dictation::kPillResetDelay;

// A toast without text: the event carries null.
void show_toast(const fw::AppHandle& app, const std::string& kind, std::uint64_t duration_ms);
// A toast with a message: the event carries the text.
void show_toast_with_message(const fw::AppHandle& app, const std::string& kind, const std::string& message,
                             std::uint64_t duration_ms);

// Command of the toast page, which hides its window once it has shown what it had to show.
fw::Status hide_toast_window(const fw::AppHandle& app);

}  // namespace tavrin
