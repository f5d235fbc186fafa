/*
 * Serves org.freedesktop.Notifications from a BusThread on the private session bus and records
 * every Notify call as its app name, summary, body and desktop-entry hint. Handlers run on the bus
 * thread and append under mutex_, while tests read a copy through seen() on the test thread. The
 * name is owned during construction, so a server must exist before show is called. Because bus_ is
 * the last member, it stops serving before the record is destroyed.
 */
#pragma once
// A fake notification server on this process's own session bus: it owns
// org.freedesktop.Notifications and records every Notify call.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop_test_support.hpp"

namespace fw::gtk::testing {

// Notify takes app name, replaces id, icon, summary, body, actions, hints and timeout, in that
// order, and answers a notification id.
inline constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// desktop_entry stays empty when the hints carry no "desktop-entry" string.
struct Notified {
    std::string app_name;
    std::string summary;
    std::string body;
    std::string desktop_entry;
    bool operator==(const Notified&) const = default;
};

class FakeNotificationServer {
public:
    // `server_name` is what GetServerInformation answers.
    explicit FakeNotificationServer(std::string server_name = "fake") : server_name_(std::move(server_name)) {
        bus_.serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                   [this](const BusThread::Call& call) -> GVariant* {
                       // GetCapabilities, GetServerInformation and CloseNotification answer fixed
                       // values; any other method name reaching here is read as Notify.
                       if (call.method == "GetCapabilities") {
                           const char* capabilities[] = {"body", nullptr};
                           return g_variant_new("(^as)", capabilities);
                       }
                       if (call.method == "GetServerInformation") {
                           return g_variant_new("(ssss)", server_name_.c_str(), "tests", "1", "1.2");
                       }
                       if (call.method == "CloseNotification") return g_variant_new("()");
                       const gchar* app = nullptr;
                       const gchar* summary = nullptr;
                       const gchar* body = nullptr;
                       GVariant* hints = nullptr;
                       // The &s strings borrow from parameters. The nullptrs skip the replaces id,
                       // icon, actions and timeout, and hints comes back as its own reference,
                       // released below.
                       g_variant_get(call.parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                                     nullptr, &hints, nullptr);
                       const gchar* entry = nullptr;
                       Notified seen{app, summary, body, ""};
                       if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) seen.desktop_entry = entry;
                       g_variant_unref(hints);
                       std::lock_guard lock(mutex_);
                       seen_.push_back(seen);
                       // Ids count the calls, so the first Notify gets 1 and the second gets 2.
                       return g_variant_new("(u)", static_cast<guint32>(seen_.size()));
                   });
    }
    std::vector<Notified> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::string server_name_;
    mutable std::mutex mutex_;
    std::vector<Notified> seen_;
    BusThread bus_;  // last: it stops serving before the record goes
};

}  // namespace fw::gtk::testing
