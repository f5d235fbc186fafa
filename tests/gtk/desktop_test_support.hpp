#pragma once
// What the desktop-service tests share: running the GLib main loop on the test thread until
// something holds, a host that records the desktop events it is told about, and fake D-Bus
// services on a thread of their own (their replies must not wait for the loop under test).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/backend.hpp"

namespace fw::gtk::testing {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = 20s;

// Runs the default main context here until `done` holds; false when the deadline passed first.
template <class Done>
bool pump_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Keeps the loop running for a while; for what should happen during it, never for a verdict.
inline void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    (void)pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

struct ShortcutSeen {
    Shortcut shortcut;
    ShortcutState state;
    bool on_test_thread;
    bool operator==(const ShortcutSeen&) const = default;
};

struct MenuEventSeen {
    std::string tray_id;
    std::string item_id;
    bool on_test_thread;
    bool operator==(const MenuEventSeen&) const = default;
};

inline void PrintTo(const ShortcutSeen& seen, std::ostream* out) {
    *out << seen.shortcut.to_string() << (seen.state == ShortcutState::Pressed ? " pressed" : " released")
         << (seen.on_test_thread ? "" : " (off the main thread)");
}
inline void PrintTo(const MenuEventSeen& seen, std::ostream* out) {
    *out << seen.tray_id << ":" << seen.item_id << (seen.on_test_thread ? "" : " (off the main thread)");
}

// A host named "org.example.DeskTest" / "Desk Test" that records shortcut and tray events and
// whether they came on the thread that made it (the test's main thread).
class RecordingHost final : public BackendHost {
public:
    void page_invoke(Invoke call) override { call.resolver.reject("no pages here"); }
    void window_event(const std::string&, WindowEvent&) override {}
    void window_destroyed(const std::string&) override {}
    void shortcut_event(const Shortcut& shortcut, ShortcutState state) override {
        shortcuts.push_back({shortcut, state, std::this_thread::get_id() == thread_});
    }
    void tray_menu_event(const std::string& tray_id, const std::string& item_id) override {
        menu_events.push_back({tray_id, item_id, std::this_thread::get_id() == thread_});
    }
    void tray_icon_event(const std::string&, const TrayEvent&) override { ++icon_events; }
    std::optional<Asset> asset(const std::string&) override { return std::nullopt; }
    std::string app_identifier() const override { return "org.example.DeskTest"; }
    std::string app_name() const override { return "Desk Test"; }

    // Main thread only: events arrive there.
    std::vector<ShortcutSeen> shortcuts;
    std::vector<MenuEventSeen> menu_events;
    int icon_events = 0;

private:
    std::thread::id thread_ = std::this_thread::get_id();
};

// The address of this process's own D-Bus session (see private_session_bus.cpp).
const std::string& private_session_bus_address();

// A connection of its own to the private session, served by a thread of its own: fake
// services registered through it answer while the test thread is busy elsewhere.
class BusThread {
public:
    BusThread() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            context_ = g_main_context_new();
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            connection_ = g_dbus_connection_new_for_address_sync(
                private_session_bus_address().c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (error) {
                ADD_FAILURE() << "cannot connect to the private session bus: " << error->message;
                g_error_free(error);
            }
            loop_ = g_main_loop_new(context_, FALSE);
            ready.set_value();
            g_main_loop_run(loop_);
            if (connection_) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        });
        started.wait();
    }
    ~BusThread() {
        run([this] {
            for (guint id : objects_) g_dbus_connection_unregister_object(connection_, id);
        });
        g_main_loop_quit(loop_);
        thread_.join();
    }
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    GDBusConnection* connection() const { return connection_; }
    std::string unique_name() const { return g_dbus_connection_get_unique_name(connection_); }

    // Runs `job` on the bus thread and waits for it.
    void run(std::function<void()> job) {
        std::promise<void> done;
        auto finished = done.get_future();
        auto* task = new std::pair<std::function<void()>, std::promise<void>*>(std::move(job), &done);
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* own = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
                own->first();
                own->second->set_value();
                return G_SOURCE_REMOVE;
            },
            task,
            [](gpointer data) { delete static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data); });
        finished.wait();
    }

    // A method call: its name, its parameters and who sent it. The handler answers the reply
    // parameters (a tuple), or null for an error reply.
    struct Call {
        std::string method;
        GVariant* parameters;
        std::string sender;
        // The D-Bus error name of a null reply; a handler may name its own.
        std::string* error_name = nullptr;
    };
    using MethodHandler = std::function<GVariant*(const Call& call)>;
    using PropertyHandler = std::function<GVariant*(const std::string& property)>;

    // Registers an object from introspection XML (one interface) and owns `bus_name` for it.
    void serve(const std::string& bus_name, const std::string& path, const std::string& xml, MethodHandler on_call,
               PropertyHandler on_property = {}) {
        add_object(path, xml, std::move(on_call), std::move(on_property));
        own_name(bus_name);
    }

    // Registers an object from introspection XML (one interface), under no name yet.
    void add_object(const std::string& path, const std::string& xml, MethodHandler on_call,
                    PropertyHandler on_property = {}) {
        run([&] {
            GError* error = nullptr;
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
            ASSERT_TRUE(node) << error->message;
            auto* handlers = new Handlers{std::move(on_call), std::move(on_property)};
            static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
            const guint id = g_dbus_connection_register_object(
                connection_, path.c_str(), node->interfaces[0], &vtable, handlers,
                [](gpointer data) { delete static_cast<Handlers*>(data); }, &error);
            g_dbus_node_info_unref(node);
            ASSERT_NE(id, 0u) << error->message;
            objects_.push_back(id);
        });
    }

    void own_name(const std::string& bus_name) {
        // Taken at once or not at all: a queued request would let another owner answer.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_TRUE(reply) << error->message;
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        ASSERT_EQ(outcome, 1u) << "could not become the owner of " << bus_name;
    }

    void release_name(const std::string& bus_name) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }

private:
    struct Handlers {
        MethodHandler on_call;
        PropertyHandler on_property;
    };

    static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* handlers = static_cast<Handlers*>(data);
        std::string error_name = "org.example.Error";
        GVariant* reply = handlers->on_call({method, parameters, sender ? sender : "", &error_name});
        if (reply) {
            g_dbus_method_invocation_return_value(invocation, reply);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, error_name.c_str(), "refused");
        }
    }
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer data) {
        auto* handlers = static_cast<Handlers*>(data);
        GVariant* value = handlers->on_property ? handlers->on_property(property) : nullptr;
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return value;
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> objects_;
};

// A call from the test thread whose reply is awaited while the main loop keeps running here
// (the callee may be the code under test, served by that loop). Null on an error reply, with
// the error's text in `error_text`.
inline GVariant* call_pumping(GDBusConnection* connection, const std::string& destination, const std::string& path,
                              const std::string& interface, const std::string& method, GVariant* parameters,
                              std::string* error_text = nullptr) {
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } outcome;
    g_dbus_connection_call(
        connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* own = static_cast<Outcome*>(data);
            GError* error = nullptr;
            own->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                own->error = error->message;
                g_error_free(error);
            }
            own->done = true;
        },
        &outcome);
    EXPECT_TRUE(pump_until([&] { return outcome.done; })) << method << " got no reply";
    if (error_text) *error_text = outcome.error;
    return outcome.reply;
}

}  // namespace fw::gtk::testing
