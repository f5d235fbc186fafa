// Every process of the GTK tests gets a D-Bus session of its own before anything connects to
// one: tests that own well-known names (a fake notification server, a fake tray watcher) then
// never meet those of a test running in parallel, nor a real desktop's.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "desktop_test_support.hpp"

namespace fw::gtk::testing {
namespace {

class PrivateSessionBus {
public:
    PrivateSessionBus() {
        // Bringing the bus up unsets DISPLAY (against autolaunching); the tests need it.
        const char* display = g_getenv("DISPLAY");
        const std::string kept = display ? display : "";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        if (display) g_setenv("DISPLAY", kept.c_str(), TRUE);
        const char* address = g_test_dbus_get_bus_address(bus_);
        if (address) address_ = address;
        if (address_.empty()) std::fprintf(stderr, "no private D-Bus session could be started\n");
    }
    ~PrivateSessionBus() {
        // Stopped, never taken down or released: that would wait for every connection to go.
        g_test_dbus_stop(bus_);
    }
    const std::string& address() const { return address_; }

private:
    GTestDBus* bus_ = nullptr;
    std::string address_;
};

const PrivateSessionBus& bus() {
    static const PrivateSessionBus instance;
    return instance;
}

// Up before main, so no library has connected to another session first.
[[maybe_unused]] const bool kStartedEarly = (bus(), true);

}  // namespace

const std::string& private_session_bus_address() { return bus().address(); }

}  // namespace fw::gtk::testing
