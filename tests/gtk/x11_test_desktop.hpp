#pragma once
// What the window tests ask of the X display as another client would: whether a window
// manager runs, and a real mouse click (XTest). Kept apart: Xlib's macros clash with our names.

#include <string>

namespace fw::gtk::testing {

// Whether a window manager has announced itself on the default display.
bool window_manager_running();
// A left click at this point of the screen.
void click_at(int x, int y);

// A connection of its own to the default display, for one thread at a time.
class DisplayProbe {
public:
    DisplayProbe();
    ~DisplayProbe();
    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;
    // Whether a top-level window of that title is on screen (viewable).
    bool shows_window_titled(const std::string& title);

private:
    void* display_;
};

}  // namespace fw::gtk::testing
