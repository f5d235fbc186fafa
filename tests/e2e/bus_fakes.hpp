#pragma once
// The desktop's services on the private D-Bus session, as a desktop shell would offer them:
// a notification server that records what it was asked to show, and a tray watcher that
// records which items registered and when.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::e2e {

// The session that the fakes (and only they, in this process) connect to.
void use_session_bus(const std::string& address);

struct Notification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class FakeNotificationServer {
public:
    FakeNotificationServer();
    ~FakeNotificationServer();
    std::vector<Notification> seen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class FakeTrayWatcher {
public:
    FakeTrayWatcher();
    ~FakeTrayWatcher();
    std::vector<std::string> items() const;
    // When the first item registered (steady clock).
    std::optional<std::chrono::steady_clock::time_point> first_registered_at() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::e2e
