#pragma once
// What the tray icon does: the icon's click handler, the menu's item handler, and the tasks
// that change the recording mode or the microphone from the menu.
#include <optional>
#include <string>

#include "framework/tray.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin {

// A left click, at its release, shows and focuses "main"; every other pointer event is ignored.
void on_tray_icon_event(fw::AppHandle& app, const fw::TrayEvent& event);
// Quick actions run here on the main thread; the settings changes are started as tasks.
void on_tray_menu_event(fw::AppHandle& app, const std::string& item_id);
// The application's quit: the tray's Quit, and the desktop's request to end the program
// (logout, Ctrl+C). A running recording is ended first (capture closed, its threads joined),
// then the event loop ends with exit code 0.
void quit_app(fw::AppHandle& app);

// The bodies of the tray's tasks ("toggle" or "push_to_talk"; a device name; none).
void tray_change_recording_mode(fw::AppHandle& app, const std::string& mode);
void tray_change_microphone(fw::AppHandle& app, const std::string& device_name);
void tray_set_default_microphone(fw::AppHandle& app);

}  // namespace tavrin
