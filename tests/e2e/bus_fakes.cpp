/*
 * Puts the GTK test fakes for a notification server and a tray watcher behind pimpl classes, and
 * stores the session bus address they read through private_session_bus_address. The tray side
 * reads the first registered item's menu over D-Bus. menu_path fetches the item's Menu property,
 * GetLayout returns the whole tree, and read_entries flattens it depth first. click finds an
 * enabled entry by label in that list and sends it a dbusmenu "clicked" event.
 */
#include "e2e/bus_fakes.hpp"

#include "gtk/desktop_test_support.hpp"
#include "gtk/fake_notification_server.hpp"
#include "gtk/fake_tray_watcher.hpp"

namespace {
// A function-local static, so it exists before first use from either namespace; it holds whatever
// use_session_bus last stored.
std::string& session_address() {
    static std::string address;
    return address;
}
}  // namespace

namespace fw::gtk::testing {

const std::string& private_session_bus_address() { return session_address(); }

}  // namespace fw::gtk::testing

namespace tavrin::e2e {

using fw::gtk::testing::ItemAddress;

void use_session_bus(const std::string& address) { session_address() = address; }

struct FakeNotificationServer::Impl {
    // The wrapped server is named "e2e".
    fw::gtk::testing::FakeNotificationServer server{"e2e"};
};

FakeNotificationServer::FakeNotificationServer() : impl_(std::make_unique<Impl>()) {}

FakeNotificationServer::~FakeNotificationServer() = default;

// Copies only the app name, summary and body of each recorded notification.
std::vector<Notification> FakeNotificationServer::seen() const {
    std::vector<Notification> seen;
    for (const auto& notified : impl_->server.seen())
        seen.push_back({notified.app_name, notified.summary, notified.body});
    return seen;
}

struct FakeTrayWatcher::Impl {
    fw::gtk::testing::FakeTrayWatcher watcher;
};

FakeTrayWatcher::FakeTrayWatcher() : impl_(std::make_unique<Impl>()) {}

FakeTrayWatcher::~FakeTrayWatcher() = default;

std::vector<std::string> FakeTrayWatcher::items() const { return impl_->watcher.names(); }

std::optional<std::chrono::steady_clock::time_point> FakeTrayWatcher::first_registered_at() const {
    return impl_->watcher.first_registered_at();
}

namespace {

// A call from the suite's thread; the watcher's own thread keeps serving meanwhile.
GVariant* call(GDBusConnection* connection, const ItemAddress& to, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
    // Blocks for at most 5000 ms. A failed or timed-out call yields null, and its error is dropped
    // because no GError is passed.
    return g_dbus_connection_call_sync(connection, to.bus_name.c_str(), path.c_str(), interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Yields the menu path only when the Menu property is an object path. A failed call or any other
// type gives nullopt.
std::optional<std::string> menu_path(GDBusConnection* connection, const ItemAddress& item) {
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

// Each node is (id, properties, children). enabled defaults to true. checked is set only for a
// "checkmark" toggle whose toggle-state could be read, with 1 meaning checked. The root is left
// out, and children follow their parent in order, so a root holding A, which holds B, yields A
// then B.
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
    const auto items = impl_->watcher.items();
    if (items.empty()) return {};
    const ItemAddress& item = items.front();
    GDBusConnection* connection = impl_->watcher.connection();
    const auto path = menu_path(connection, item);
    if (!path) return {};
    // Asks for the layout from id 0 (the root) at depth -1, meaning every level.
    GVariant* reply = call(connection, item, *path, "com.canonical.dbusmenu", "GetLayout",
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
    const auto items = impl_->watcher.items();
    if (items.empty()) return false;
    const ItemAddress& item = items.front();
    std::optional<int> id;
    // If several enabled entries share the label, the last one in menu order is clicked.
    for (const auto& entry : menu()) {
        if (entry.label == label && entry.enabled) id = entry.id;
    }
    const auto path = menu_path(impl_->watcher.connection(), item);
    if (!id || !path) return false;
    // Sends the entry id, "clicked", an int32 0 as data and timestamp 0.
    GVariant* reply = call(impl_->watcher.connection(), item, *path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace tavrin::e2e
