/*
 * Answers the pages' permission questions. The notification request fails only when its plug-in
 * state is not managed.
 */
#include "commands/permissions.hpp"

#include "framework/plugins.hpp"

namespace tavrin::commands {

fw::Result<bool> request_notification_permission(const fw::AppHandle& app) {
    auto plugin = app.state<fw::plugins::NotificationPluginState>();
    if (!plugin) return plugin.failure();
    return true;
}

// The remaining five answer true without checking anything.
bool check_microphone_permission() { return true; }
bool request_microphone_permission() { return true; }
bool check_accessibility_permission() { return true; }
bool request_accessibility_permission() { return true; }
bool test_automation_permission() { return true; }

}  // namespace tavrin::commands
