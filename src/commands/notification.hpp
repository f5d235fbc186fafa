#pragma once
// Desktop notifications for the pages: the web application's notifications arrive here
// through the bridge script of the main window.
#include <string>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}  // namespace fw

namespace tavrin::commands {

inline constexpr const char* kNotificationTarget = "tavrin_app_lib::commands::notification";
// A page's notifications beyond this many a second (and this many at once) are not shown.
inline constexpr double kPageNotificationsPerSecond = 3;
// The answer to a page's notification that was not shown for that.
inline constexpr const char* kNotificationDroppedError = "Notification not shown: too many notifications a second";

// Shows one notification with the title and body exactly as given; the plug-in's error text
// on failure, or the framework's state error when the plug-in was never registered.
fw::Status send_notification(const fw::AppHandle& app, const std::string& title, const std::string& body);

// A page's notification (the command show_notification): shown as send_notification shows it,
// unless the pages have shown kPageNotificationsPerSecond in the last second; those beyond are
// dropped with kNotificationDroppedError and one log line a second. The program's own
// notifications do not count.
fw::Status show_notification(const fw::AppHandle& app, const std::string& title, const std::string& body);

}  // namespace tavrin::commands
