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

// One entry of a tray item's menu as the host reads it.
struct TrayMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    // Absent when the entry is not a check mark.
    std::optional<bool> checked;
};

class FakeTrayWatcher {
public:
    FakeTrayWatcher();
    ~FakeTrayWatcher();
    std::vector<std::string> items() const;
    // When the first item registered (steady clock).
    std::optional<std::chrono::steady_clock::time_point> first_registered_at() const;

    // The first item's menu at every depth, read over D-Bus as a tray host does; empty when
    // no item registered or the menu could not be read.
    std::vector<TrayMenuEntry> menu() const;
    // Clicks the first item's menu entry with this label, as a host does when the user picks
    // it; false when there is no such entry or the call failed.
    bool click(const std::string& label) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::e2e
