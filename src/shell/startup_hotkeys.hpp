#pragma once
// The hotkeys of the start: the recording hotkey, the recording mode and the separate
// push-to-talk key read from the "settings" store, put into AppState and registered. Nothing
// here stops the start: a hotkey that cannot be registered is logged and the dashboard told
// (now, and again when it calls `dashboard_ready`).
#include "commands/dashboard_ready.hpp"
#include "framework/app.hpp"

namespace tavrin {

using commands::kHotkeyRegistrationFailedEvent;

// Registers through the application's global-shortcut plug-in.
void register_startup_hotkeys(fw::AppHandle& app);
// The same through another shortcut table (tests reach the panic guard with it).
void register_startup_hotkeys(fw::AppHandle& app, fw::GlobalShortcuts& shortcuts);

}  // namespace tavrin
