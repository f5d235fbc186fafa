#pragma once
// The page commands that show, hide and close the recording pill and bring the main window
// to the front. Each runs as a task; null on success, else the text the page receives.
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr const char* kWindowManagerNotInitialized = "Window manager not initialized";

fw::Status show_pill_widget(const fw::AppHandle& app);
fw::Status hide_pill_widget(const fw::AppHandle& app);
// Closes the pill; a main window that was hidden is hidden once more so it stays so.
fw::Status close_pill_widget(const fw::AppHandle& app);
// Shows the main window when it is hidden and focuses it; nothing without a main window.
fw::Status focus_main_window(const fw::AppHandle& app);

}  // namespace tavrin::commands
