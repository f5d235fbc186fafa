#pragma once
// What the window tests ask of the X display as another client would: whether a window
// manager runs, a real mouse click and real key presses (XTest). Kept apart: Xlib's macros
// clash with our names, so the display stays opaque here and key symbols are plain numbers
// (the XK_ names of <X11/keysym.h>).
#include <initializer_list>
#include <string>

struct _XDisplay;

namespace fw::gtk::testing {

// Whether a window manager has announced itself on the default display.
bool window_manager_running();
// A left click at this point of the screen.
void click_at(int x, int y);

// Presses and releases keys as another X client would, into the focused window.
class XKeyboard {
public:
    XKeyboard();
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    bool ok() const { return display_ != nullptr; }
    void key(unsigned long symbol, bool down);
    // Down and up.
    void press(unsigned long symbol);
    // The modifiers down in order, `symbol` pressed, the modifiers up in reverse order.
    void chord(std::initializer_list<unsigned long> modifiers, unsigned long symbol);
    // Each character as a key press, as a user types it.
    void type(const std::string& text);

private:
    _XDisplay* display_;
};

}  // namespace fw::gtk::testing
