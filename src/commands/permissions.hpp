#pragma once
// The permission questions of the embedded pages. This desktop asks nothing before capture,
// typing or notifications, so every answer is true; only the notification request needs its
// plug-in to be there.
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

// True when the notification plug-in is registered, else the framework's state error.
fw::Result<bool> request_notification_permission(const fw::AppHandle& app);
bool check_microphone_permission();
bool request_microphone_permission();
bool check_accessibility_permission();
bool request_accessibility_permission();
bool test_automation_permission();

}  // namespace tavrin::commands
