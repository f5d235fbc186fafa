#include "x11_key_simulator.hpp"

#include <string>

#include "x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib's macro would shadow fw::Status.
#undef Status

namespace fw::gtk {

X11KeySimulator::X11KeySimulator() = default;
X11KeySimulator::~X11KeySimulator() = default;

Status X11KeySimulator::send(const KeyEvent& event) {
    std::lock_guard lock(mutex_);
    if (!connection_) {
        auto opened = x11::Connection::open();
        if (!opened) return opened.failure();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(opened.value()->display(), &event_base, &error_base, &major, &minor)) {
            return err("the X server has no XTEST extension");
        }
        connection_ = std::move(opened.value());
    }
    Display* display = connection_->display();

    const KeySym symbol = XStringToKeysym(event.key.c_str());
    if (symbol == NoSymbol) return err("unknown key name \"" + event.key + "\"");
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0) return err("no key code for \"" + event.key + "\" in the keyboard map");

    const Bool down = event.direction == KeyDirection::Down ? True : False;
    if (!XTestFakeKeyEvent(display, code, down, CurrentTime)) return err("the X server refused the key event");
    if (auto refused = connection_->sync_and_take_error())
        return err(refused->code, "the X server refused the key event: " + refused->message);
    return {};
}

}  // namespace fw::gtk
