/*
 * Answers questions about the default X display and injects input into it as a separate client
 * would. window_manager_running and click_at each open their own connection, act, and close it
 * again. XKeyboard instead holds one connection for its whole life, so its key, press, chord and
 * type calls share it. Every injected mouse or key event goes through XTest, and keysyms are
 * turned into keycodes using that display's current keyboard map.
 */
#include "x11_test_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <vector>

namespace fw::gtk::testing {

bool window_manager_running() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    bool found = false;
    // Passing True asks Xlib not to create the atom; None then means no client has ever named it,
    // so no window manager can have set the property.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &items, &after, &data) == Success) {
            // Only a property holding exactly one window counts as an announced window manager.
            found = items == 1;
            if (data) XFree(data);
        }
    }
    XCloseDisplay(display);
    return found;
}

void click_at(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    // The release goes out with a 20 ms XTest delay after the press, so the two are not
    // simultaneous.
    XTestFakeButtonEvent(display, 1, False, 20);
    // XSync waits until the server has handled the motion, press and release before the connection
    // closes.
    XSync(display, False);
    XCloseDisplay(display);
}

XKeyboard::XKeyboard() : display_(XOpenDisplay(nullptr)) {}

XKeyboard::~XKeyboard() {
    if (display_) XCloseDisplay(display_);
}

void XKeyboard::key(unsigned long symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False, CurrentTime);
    XFlush(display_);
}

void XKeyboard::press(unsigned long symbol) {
    key(symbol, true);
    key(symbol, false);
}

void XKeyboard::chord(std::initializer_list<unsigned long> modifiers, unsigned long symbol) {
    const std::vector<unsigned long> held(modifiers);
    for (auto modifier : held) key(modifier, true);
    press(symbol);
    // Modifiers go up in reverse, e.g. {Control_L, Shift_L} is released as Shift_L, then
    // Control_L.
    for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) key(*modifier, false);
}

void XKeyboard::type(const std::string& text) {
    // Each byte is looked up as a one-character keysym name, e.g. 'a' becomes the name "a".
    for (char c : text) press(XStringToKeysym(std::string(1, c).c_str()));
}

}  // namespace fw::gtk::testing
