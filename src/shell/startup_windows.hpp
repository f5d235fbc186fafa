#pragma once
// The tray icon and the three windows that the configuration does not declare: the pill,
// the toast above it and the main window with the remote web application.
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace tavrin {

// The web application's address when TAVRIN_URL cannot be read; the read error is dropped.
std::string default_web_app_url(const std::string& read_error);

// Builds the tray icon "main" with the compiled-in image and the given first menu.
fw::Status create_tray_icon(fw::AppHandle& app, fw::Menu menu);
// Creates "pill", "toast" and "main", all hidden, and hands pill and main to the window manager.
fw::Status create_startup_windows(fw::AppHandle& app);
// Centred near the bottom of the primary monitor, in logical pixels.
fw::LogicalPosition default_pill_position(const fw::AppHandle& app);

}  // namespace tavrin
