#pragma once
// The suite's own connection to the private display: finds the program's windows by title,
// tells whether they are mapped and how large they are, types as a user would through XTest
// and tells whether a key is taken by another client's grab.
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::e2e {

struct WindowGeometry {
    int width = 0;
    int height = 0;
    // The top-left corner on the screen.
    int x = 0;
    int y = 0;
};

// How many pixels of a window's content fall in a few broad colour classes.
struct PixelCensus {
    std::size_t total = 0;
    std::size_t dark = 0;   // every channel below 40
    std::size_t light = 0;  // every channel above 215
    std::size_t green = 0;  // green well above red and blue
};

// A page of text on a light ground: the light ground and the dark letters both there.
inline bool text_page_drawn(const PixelCensus& census) { return census.light > census.total / 4 && census.dark > 200; }

// One read of a window's property of `type`, at most `length` 32-bit units of it; what the
// server sent is freed with the object.
class WindowProperty {
public:
    WindowProperty(Display* display, Window window, const char* name, Atom type, long length);
    ~WindowProperty();
    WindowProperty(const WindowProperty&) = delete;
    WindowProperty& operator=(const WindowProperty&) = delete;

    // Whether the server sent a value (empty when the property is of another type).
    bool read() const { return data_ != nullptr; }
    // How many items came (none when the read failed or the type differs).
    unsigned long count() const { return count_; }
    // The items as text (for 8-bit ones).
    std::string text() const;
    // The one window it names (for a single 32-bit item).
    std::optional<Window> window() const;

private:
    int format_ = 0;
    unsigned long count_ = 0;
    unsigned char* data_ = nullptr;
};

class XClient {
public:
    explicit XClient(const std::string& display_name);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return display_ != nullptr; }

    // The first client window (anywhere in the tree) with this title.
    std::optional<Window> find_window(const std::string& title);
    // Every title of the windows in the tree, for failure messages.
    std::vector<std::string> window_titles();
    // The title of the window the window manager says has the focus ("none" without one).
    std::string active_window_title();
    bool viewable(Window window);
    std::optional<WindowGeometry> geometry(Window window);
    // What the window shows now, read back from the server; none when it cannot be read.
    std::optional<PixelCensus> census(Window window);

    // Keys by their X names ("Control_L", "space", "Escape"), pressed in order and released
    // in reverse; each call reaches the server before it returns.
    void press(const std::vector<std::string>& keys);
    void release(const std::vector<std::string>& keys);
    void tap(const std::vector<std::string>& keys);

    // Whether another client holds a passive grab of this key without modifiers.
    bool key_taken(const std::string& key);

    Window root() const { return DefaultRootWindow(display_); }
    // Asks for the window's map and unmap events, and with `children` those of its children.
    void watch_structure(Window window, bool children);
    // Waits up to `timeout` for events of the windows watched, then takes every one that came.
    void wait_for_events(std::chrono::milliseconds timeout);

private:
    std::optional<std::string> title_of(Window window);
    void walk(Window window, std::vector<Window>& out);

    Display* display_ = nullptr;
};

// The hotkey of a fresh settings record.
inline const std::vector<std::string> kRecordingHotkey = {"Control_L", "Shift_L", "space"};

}  // namespace tavrin::e2e
