/*
 * Shows desktop notifications through libnotify: each show runs on the main thread through
 * main_->call, first brings libnotify up under the host's current application name, then builds,
 * tags and shows one notification.
 */
#include "desktop_notifications.hpp"

#include <libnotify/notify.h>

namespace fw::gtk {
namespace {

constexpr const char* kUnnamedApp = "application";

// libnotify keeps one application name per process.
Status ready_as(const std::string& app_name) {
    // With no host attached, or one giving neither name nor identifier, the name is empty and
    // falls back to kUnnamedApp.
    const std::string name = app_name.empty() ? std::string(kUnnamedApp) : app_name;
    if (!notify_is_initted()) {
        if (!notify_init(name.c_str())) return err("cannot reach the desktop notification service");
    } else if (const char* current = notify_get_app_name(); !current || name != current) {
        notify_set_app_name(name.c_str());
    }
    return {};
}

}  // namespace

Status DesktopNotifications::show(const std::string& title, const std::string& body) {
    return main_->call([&]() -> Status {
        if (auto ready = ready_as(host_.app_name()); !ready) return ready;
        NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        // Lets the desktop find the application's own entry (its icon, its settings).
        if (const std::string identifier = host_.app_identifier(); !identifier.empty()) {
            notify_notification_set_hint_string(notification, "desktop-entry", identifier.c_str());
        }
        GError* error = nullptr;
        const gboolean shown = notify_notification_show(notification, &error);
        g_object_unref(notification);
        if (!shown) {
            std::string reason = error ? error->message : "no reason given";
            g_clear_error(&error);
            return err("Failed to show notification: " + reason);
        }
        return {};
    });
}

}  // namespace fw::gtk
