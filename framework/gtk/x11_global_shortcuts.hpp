#pragma once
// Global shortcuts as passive key grabs on the X root window, each grabbed also with Caps Lock
// and Num Lock on, on an X connection of our own. A grab another client holds is refused.
//
// Grabs and releases run on the calling thread under a lock of their own, not on the main
// thread: the framework's shortcut table holds its lock across a grab, and the main thread
// takes that lock for every key event, so waiting for the main thread here could deadlock.
// Key events are read on the main loop and reported to the host there, one press and one
// release per physical press: auto-repeat is filtered out. When the keyboard map changes, the
// grabs follow their keys to wherever the map puts them.
#include <memory>

#include "framework/shortcut.hpp"
#include "host_link.hpp"

namespace fw::gtk {

class X11GlobalShortcuts final : public ShortcutBackend {
public:
    explicit X11GlobalShortcuts(const HostLink& host);
    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    Status grab(const Shortcut& shortcut) override;
    Status release(const Shortcut& shortcut) override;

    struct Keyboard;

private:
    std::shared_ptr<Keyboard> keyboard_;
};

}  // namespace fw::gtk
