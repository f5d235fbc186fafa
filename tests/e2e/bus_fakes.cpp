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

struct FakeTrayWatcher::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> items;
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
                std::lock_guard lock(impl->mutex);
                impl->items.push_back(service);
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

}  // namespace tavrin::e2e
