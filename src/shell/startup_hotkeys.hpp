#pragma once
// The hotkeys of the start: the recording hotkey, the recording mode and the separate
// push-to-talk key read from the "settings" store, put into AppState and registered. Nothing
// here stops the start: a hotkey that cannot be registered is logged and the dashboard told.
#include "framework/app.hpp"

namespace tavrin {

inline constexpr const char* kHotkeyRegistrationFailedEvent = "hotkey-registration-failed";

// Registers through the application's global-shortcut plug-in.
void register_startup_hotkeys(fw::AppHandle& app);
// The same through another shortcut table (tests reach the panic guard with it).
void register_startup_hotkeys(fw::AppHandle& app, fw::GlobalShortcuts& shortcuts);

}  // namespace tavrin
