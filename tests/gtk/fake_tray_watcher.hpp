#pragma once
// A fake StatusNotifierWatcher on this process's own session bus: it owns
// org.kde.StatusNotifierWatcher, says a tray host is there, and keeps the items that register
// and when the first one did.
#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_test_support.hpp"

namespace fw::gtk::testing {

inline constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Where a registered item answers.
struct ItemAddress {
    std::string bus_name;
    std::string path;
};

class FakeTrayWatcher {
public:
    FakeTrayWatcher() {
        bus_.serve(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
            [this](const BusThread::Call& call) -> GVariant* {
                if (call.method == "RegisterStatusNotifierItem") {
                    const auto at = std::chrono::steady_clock::now();
                    const gchar* service = nullptr;
                    g_variant_get(call.parameters, "(&s)", &service);
                    // An item names either its object path (on the caller's connection) or a bus name.
                    const std::string named = service;
                    std::lock_guard lock(mutex_);
                    names_.push_back(named);
                    items_.push_back(named.starts_with("/") ? ItemAddress{call.sender, named}
                                                            : ItemAddress{named, "/StatusNotifierItem"});
                    if (!first_at_) first_at_ = at;
                }
                return g_variant_new("()");
            },
            [this](const std::string& property) -> GVariant* {
                if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (property == "ProtocolVersion") return g_variant_new_int32(0);
                if (property == "RegisteredStatusNotifierItems") {
                    GVariantBuilder names;
                    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
                    std::lock_guard lock(mutex_);
                    for (const auto& name : names_) g_variant_builder_add(&names, "s", name.c_str());
                    return g_variant_builder_end(&names);
                }
                return nullptr;
            });
    }

    // Where the registered items answer, in the order they registered.
    std::vector<ItemAddress> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // What the items registered as (a bus name or an object path), in order.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    // When the first item registered (steady clock).
    std::optional<std::chrono::steady_clock::time_point> first_registered_at() const {
        std::lock_guard lock(mutex_);
        return first_at_;
    }
    // The host's side of the conversation goes through the watcher's connection.
    GDBusConnection* connection() const { return bus_.connection(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<ItemAddress> items_;
    std::optional<std::chrono::steady_clock::time_point> first_at_;
    BusThread bus_;  // last: it stops serving before the record goes
};

}  // namespace fw::gtk::testing
