#include "e2e/bus_fakes.hpp"

#include "gtk/desktop_test_support.hpp"

namespace {
std::string& session_address() {
    static std::string address;
    return address;
}
}  // namespace

namespace fw::gtk::testing {

const std::string& private_session_bus_address() { return session_address(); }

}  // namespace fw::gtk::testing

namespace tavrin::e2e {
namespace {

using fw::gtk::testing::BusThread;

constexpr const char* kNotificationsXml = R"(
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

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

}  // namespace

void use_session_bus(const std::string& address) { session_address() = address; }

struct FakeNotificationServer::Impl {
    mutable std::mutex mutex;
    std::vector<Notification> seen;
    BusThread bus;  // last: it stops serving before the record goes
};

FakeNotificationServer::FakeNotificationServer() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->bus.serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                    [impl](const BusThread::Call& call) -> GVariant* {
                        if (call.method == "GetCapabilities") {
                            const char* capabilities[] = {"body", nullptr};
                            return g_variant_new("(^as)", capabilities);
                        }
                        if (call.method == "GetServerInformation") {
                            return g_variant_new("(ssss)", "e2e", "tests", "1", "1.2");
                        }
                        if (call.method == "CloseNotification") return g_variant_new("()");
                        const gchar* app = nullptr;
                        const gchar* summary = nullptr;
                        const gchar* body = nullptr;
                        g_variant_get(call.parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, nullptr, nullptr, &summary,
                                      &body, nullptr, nullptr, nullptr);
                        std::lock_guard lock(impl->mutex);
                        impl->seen.push_back({app, summary, body});
                        return g_variant_new("(u)", static_cast<guint32>(impl->seen.size()));
                    });
}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<Notification> FakeNotificationServer::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

struct TrayItemAddress {
    std::string bus_name;
    std::string path;
};

struct FakeTrayWatcher::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> items;
    std::vector<TrayItemAddress> addresses;
    std::optional<std::chrono::steady_clock::time_point> first_at;
    BusThread bus;
};

FakeTrayWatcher::FakeTrayWatcher() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->bus.serve(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
        [impl](const BusThread::Call& call) -> GVariant* {
            if (call.method == "RegisterStatusNotifierItem") {
                const auto at = std::chrono::steady_clock::now();
                const gchar* service = nullptr;
                g_variant_get(call.parameters, "(&s)", &service);
                // An item names either its object path (on the caller's connection) or a bus name.
                const std::string named = service;
                std::lock_guard lock(impl->mutex);
                impl->items.push_back(named);
                impl->addresses.push_back(named.starts_with("/") ? TrayItemAddress{call.sender, named}
                                                                 : TrayItemAddress{named, "/StatusNotifierItem"});
                if (!impl->first_at) impl->first_at = at;
            }
            return g_variant_new("()");
        },
        [impl](const std::string& property) -> GVariant* {
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            if (property == "RegisteredStatusNotifierItems") {
                GVariantBuilder names;
                g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
                std::lock_guard lock(impl->mutex);
                for (const auto& item : impl->items) g_variant_builder_add(&names, "s", item.c_str());
                return g_variant_builder_end(&names);
            }
            return nullptr;
        });
}

FakeTrayWatcher::~FakeTrayWatcher() = default;

std::vector<std::string> FakeTrayWatcher::items() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items;
}

std::optional<std::chrono::steady_clock::time_point> FakeTrayWatcher::first_registered_at() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->first_at;
}

namespace {

// A call from the suite's thread; the watcher's own thread keeps serving meanwhile.
GVariant* call(GDBusConnection* connection, const TrayItemAddress& to, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(connection, to.bus_name.c_str(), path.c_str(), interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

std::optional<std::string> menu_path(GDBusConnection* connection, const TrayItemAddress& item) {
    GVariant* reply = call(connection, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> path;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
}

void read_entries(GVariant* node, std::vector<TrayMenuEntry>& out, bool is_root) {
    TrayMenuEntry entry;
    GVariant* properties = nullptr;
    GVariantIter* children = nullptr;
    g_variant_get(node, "(i@a{sv}av)", &entry.id, &properties, &children);
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    const gchar* toggle = nullptr;
    gint32 state = 0;
    if (g_variant_lookup(properties, "toggle-type", "&s", &toggle) && std::string(toggle) == "checkmark" &&
        g_variant_lookup(properties, "toggle-state", "i", &state)) {
        entry.checked = state == 1;
    }
    g_variant_unref(properties);
    if (!is_root) out.push_back(entry);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        read_entries(child, out, false);
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
}

}  // namespace

std::vector<TrayMenuEntry> FakeTrayWatcher::menu() const {
    std::optional<TrayItemAddress> item;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->addresses.empty()) item = impl_->addresses.front();
    }
    if (!item) return {};
    GDBusConnection* connection = impl_->bus.connection();
    const auto path = menu_path(connection, *item);
    if (!path) return {};
    GVariant* reply = call(connection, *item, *path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return {};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    std::vector<TrayMenuEntry> entries;
    read_entries(root, entries, true);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

bool FakeTrayWatcher::click(const std::string& label) const {
    std::optional<TrayItemAddress> item;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->addresses.empty()) item = impl_->addresses.front();
    }
    if (!item) return false;
    std::optional<int> id;
    for (const auto& entry : menu()) {
        if (entry.label == label && entry.enabled) id = entry.id;
    }
    const auto path = menu_path(impl_->bus.connection(), *item);
    if (!id || !path) return false;
    GVariant* reply = call(impl_->bus.connection(), *item, *path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace tavrin::e2e
