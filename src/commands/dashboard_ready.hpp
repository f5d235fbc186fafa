#pragma once
// The dashboard loads hidden at the start, often after the start has already told it about a
// hotkey that could not be registered. Once its listeners are in place it calls
// `dashboard_ready`, and what it missed is told again.
#include "framework/result.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin::commands {

inline constexpr const char* kHotkeyRegistrationFailedEvent = "hotkey-registration-failed";
inline constexpr const char* kDashboardWindowLabel = "dashboard";

// Sends the kept hotkey failure (if any) to the dashboard again; without one it sends nothing.
fw::Status dashboard_ready(fw::AppHandle& app);

}  // namespace tavrin::commands
