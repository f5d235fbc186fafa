#include "commands/notification.hpp"

#include "framework/app.hpp"
#include "framework/plugins.hpp"

namespace tavrin::commands {

fw::Status send_notification(const fw::AppHandle& app, const std::string& title, const std::string& body) {
    auto plugin = app.state<fw::plugins::NotificationPluginState>();
    if (!plugin) return plugin.failure();
    return plugin.value()->show(title, body);
}

}  // namespace tavrin::commands
