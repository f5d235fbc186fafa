#include "commands/notification.hpp"

#include <memory>
#include <mutex>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/plugins.hpp"
#include "framework/rate_limit.hpp"
#include "framework/refusal_throttle.hpp"

namespace tavrin::commands {
namespace {

// The pages' notification budget, one for the application, made at its first use.
struct PageNotificationRate {
    std::mutex mutex;
    fw::RateLimit limit{kPageNotificationsPerSecond, kPageNotificationsPerSecond};
    fw::RefusalThrottle dropped;
};

std::shared_ptr<PageNotificationRate> page_notification_rate(const fw::AppHandle& app) {
    if (auto rate = app.try_state<PageNotificationRate>()) return rate;
    // The first one managed wins when two calls get here at once.
    fw::AppHandle handle = app;
    (void)handle.manage(std::make_shared<PageNotificationRate>());
    return app.try_state<PageNotificationRate>();
}

// Whether the pages may show one more now; a drop is logged once a second at most.
bool page_may_notify(const fw::AppHandle& app) {
    auto rate = page_notification_rate(app);
    if (!rate) return true;
    const auto now = app.runtime().clock().now();
    std::lock_guard lock(rate->mutex);
    if (rate->limit.admit(now)) return true;
    if (auto held = rate->dropped.admit(now)) {
        fw::log::warn(kNotificationTarget, "A page's notifications beyond {} a second are dropped ({} more since the last line)",
                      kPageNotificationsPerSecond, *held);
    }
    return false;
}

}  // namespace

fw::Status send_notification(const fw::AppHandle& app, const std::string& title, const std::string& body) {
    auto plugin = app.state<fw::plugins::NotificationPluginState>();
    if (!plugin) return plugin.failure();
    return plugin.value()->show(title, body);
}

fw::Status show_notification(const fw::AppHandle& app, const std::string& title, const std::string& body) {
    if (!page_may_notify(app)) return fw::err(kNotificationDroppedError);
    return send_notification(app, title, body);
}

}  // namespace tavrin::commands
