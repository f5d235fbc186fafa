/*
 * Opens one X connection and answers every query live from the server through it. Windows are
 * found by walking the whole tree from the root and comparing titles, read from _NET_WM_NAME first
 * and from WM_NAME after. Keys go out through XTest, and each batch is synced so the server has it
 * before the call returns. The process-wide error handler keeps Xlib from ending the process on
 * errors from vanished windows, and it tells key_taken when a grab was refused.
 */
#include "e2e/x_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <atomic>

namespace tavrin::e2e {
namespace {

// Set by the handler while a grab is tried; Xlib has one handler per process.
std::atomic<bool> g_grab_refused = false;

// Windows of other clients come and go while the tree is read: their errors are expected.
int note_error(Display*, XErrorEvent* event) {
    // Only BadAccess, the error a refused grab gives, is noted. Every other error is dropped, and
    // returning 0 lets Xlib go on instead of printing the error and exiting.
    if (event->error_code == BadAccess) g_grab_refused = true;
    return 0;
}

}  // namespace

XClient::XClient(const std::string& display_name) {
    XSetErrorHandler(note_error);
    // display_ stays null when the server cannot be reached, which callers see through
    // connected().
    display_ = XOpenDisplay(display_name.c_str());
}

XClient::~XClient() {
    if (display_) XCloseDisplay(display_);
}

WindowProperty::WindowProperty(Display* display, Window window, const char* name, Atom type, long length) {
    Atom actual_type = None;
    unsigned long after = 0;
    // Reads from offset 0, up to `length` 32-bit units, without deleting the property. The count
    // of bytes left over is ignored, so a longer value comes back cut short.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, length, False, type, &actual_type,
                           &format_, &count_, &after, &data_) != Success) {
        // After a failed request there is nothing to free, and read() reports false.
        count_ = 0;
        data_ = nullptr;
    }
}

WindowProperty::~WindowProperty() {
    if (data_) XFree(data_);
}

std::string WindowProperty::text() const {
    // For 8-bit items count_ is the byte count, so the text is taken by length rather than up to a
    // zero byte.
    return data_ ? std::string(reinterpret_cast<const char*>(data_), count_) : std::string();
}

std::optional<Window> WindowProperty::window() const {
    // Xlib returns 32-bit property items as longs, the width of Window, so the single item is read
    // as one Window.
    if (!data_ || count_ != 1 || format_ != 32) return std::nullopt;
    return *reinterpret_cast<const Window*>(data_);
}

std::optional<std::string> XClient::title_of(Window window) {
    // When the window has no UTF8_STRING name, WM_NAME is read through XFetchName, whose string is
    // freed with XFree.
    const WindowProperty net_name(display_, window, "_NET_WM_NAME", XInternAtom(display_, "UTF8_STRING", False), 1024);
    if (net_name.read()) return net_name.text();
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
        std::string title = name;
        XFree(name);
        return title;
    }
    return std::nullopt;
}

std::string XClient::active_window_title() {
    const auto window = WindowProperty(display_, root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1).window();
    // A missing property and an explicit None both read as no focus.
    if (!window || *window == None) return "none";
    return title_of(*window).value_or("a window without a title");
}

void XClient::walk(Window window, std::vector<Window>& out) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // When a window is gone before its children are read, its branch is skipped and the error goes
    // to note_error.
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    // Depth first, each child before its own children: the list comes out in preorder and leaves
    // out the starting window.
    for (unsigned int i = 0; i < count; ++i) {
        out.push_back(children[i]);
        walk(children[i], out);
    }
    if (children) XFree(children);
}

std::optional<Window> XClient::find_window(const std::string& title) {
    std::vector<Window> all;
    walk(DefaultRootWindow(display_), all);
    for (Window window : all) {
        // The first match in that preorder wins. Until then title_of is asked of every window, and
        // each ask is a request to the server.
        if (title_of(window) == title) return window;
    }
    return std::nullopt;
}

std::vector<std::string> XClient::window_titles() {
    std::vector<Window> all;
    walk(DefaultRootWindow(display_), all);
    std::vector<std::string> titles;
    for (Window window : all) {
        // Untitled and empty-titled windows are left out, and repeated titles are kept.
        if (auto title = title_of(window); title && !title->empty()) titles.push_back(*title);
    }
    return titles;
}

bool XClient::viewable(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    // IsViewable needs the window and every ancestor mapped. A window that cannot be read counts
    // as not viewable.
    return attributes.map_state == IsViewable;
}

std::optional<WindowGeometry> XClient::geometry(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translating the window's own corner to root coordinates gives its place on the screen, even
    // inside a frame.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return WindowGeometry{attributes.width, attributes.height, x, y};
}

std::optional<PixelCensus> XClient::census(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    // Reads the whole window in one image as a ZPixmap, so XGetPixel gives a pixel value that can
    // be split by the visual's masks.
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    PixelCensus census;
    // Scales one channel to 0..255 by shifting the masked bits down to the mask's lowest bit and
    // scaling by the mask's full value. With a 5-bit mask 0xF800 the shift is 11 and the full
    // value 31, so a raw 31 gives 255 and a raw 16 gives 16 * 255 / 31 = 131.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1UL)) ++shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / (mask >> shift));
    };
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int r = channel(pixel, image->red_mask);
            const int g = channel(pixel, image->green_mask);
            const int b = channel(pixel, image->blue_mask);
            ++census.total;
            // The bounds are strict, so (40, 40, 40) is neither dark nor light. The classes never
            // overlap: green needs g above 120, which no dark pixel has, and a light pixel would
            // need g above r + 60, which is over 275.
            if (r < 40 && g < 40 && b < 40) ++census.dark;
            if (r > 215 && g > 215 && b > 215) ++census.light;
            if (g > 120 && g > r + 60 && g > b + 40) ++census.green;
        }
    }
    XDestroyImage(image);
    return census;
}

void XClient::press(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(key.c_str())), True, CurrentTime);
    }
    // One sync after all the presses, so the server holds every event before the call returns.
    XSync(display_, False);
}

void XClient::release(const std::vector<std::string>& keys) {
    // Released in reverse, so {Control_L, Shift_L, space} lets go of space first and Control_L
    // last, as a held chord would.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(key->c_str())), False, CurrentTime);
    }
    XSync(display_, False);
}

void XClient::tap(const std::vector<std::string>& keys) {
    press(keys);
    release(keys);
}

bool XClient::key_taken(const std::string& key) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key.c_str()));
    const Window root = DefaultRootWindow(display_);
    // Syncing first lets errors from earlier requests reach the handler before the flag is
    // cleared, so they are not taken for this grab's answer.
    XSync(display_, False);
    g_grab_refused = false;
    // The server answers BadAccess when another client already holds this key with no modifiers on
    // the root window.
    XGrabKey(display_, code, 0, root, False, GrabModeAsync, GrabModeAsync);
    // The grab's error arrives only after a round trip, and this sync makes the handler run before
    // the flag is read.
    XSync(display_, False);
    const bool refused = g_grab_refused;
    // A grab that succeeded is let go, so the check leaves the key as it found it.
    if (!refused) XUngrabKey(display_, code, 0, root);
    XSync(display_, False);
    return refused;
}

void XClient::watch_structure(Window window, bool children) {
    // StructureNotifyMask brings the window's own map and unmap events, and SubstructureNotifyMask
    // brings those of its children.
    XSelectInput(display_, window, StructureNotifyMask | (children ? SubstructureNotifyMask : 0));
    XFlush(display_);
}

void XClient::wait_for_events(std::chrono::milliseconds timeout) {
    // Polls the socket only when nothing is queued yet. poll ends at the first data or at the
    // timeout, and its result is not looked at.
    if (XPending(display_) == 0) {
        pollfd connection{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
        ::poll(&connection, 1, static_cast<int>(timeout.count()));
    }
    // Only the wake-up counts: the watch looks at the windows themselves.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

}  // namespace tavrin::e2e
