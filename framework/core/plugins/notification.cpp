/*
 * Registers a plug-in named "notification" whose init stores a NotificationPluginState, built from
 * the app's notifications, as app state.
 */
#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

std::unique_ptr<Plugin> notification() {
    return make_plugin("notification", [](AppHandle& app) -> Status {
        app.manage(std::make_shared<NotificationPluginState>(app.notifications()));
        return {};
    });
}

}  // namespace fw::plugins
