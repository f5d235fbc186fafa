#pragma once
// What the window tests ask of the X display as another client would: whether a window
// manager runs, and a real mouse click (XTest). Kept apart: Xlib's macros clash with our names.

namespace fw::gtk::testing {

// Whether a window manager has announced itself on the default display.
bool window_manager_running();
// A left click at this point of the screen.
void click_at(int x, int y);

}  // namespace fw::gtk::testing
