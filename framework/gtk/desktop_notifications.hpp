#pragma once
// Desktop notifications through libnotify (the org.freedesktop.Notifications service), on the
// main thread, under the application's name.
#include <memory>

#include "framework/desktop.hpp"
#include "host_link.hpp"
#include "main_thread.hpp"

namespace fw::gtk {

class DesktopNotifications final : public NotificationBackend {
public:
    DesktopNotifications(std::shared_ptr<MainThread> main, const HostLink& host)
        : main_(std::move(main)), host_(host) {}

    // Fails with the reason when no notification service answers.
    Status show(const std::string& title, const std::string& body) override;

private:
    std::shared_ptr<MainThread> main_;
    const HostLink& host_;
};

}  // namespace fw::gtk
