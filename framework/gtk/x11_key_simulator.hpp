#pragma once
// Key events through the XTEST extension, on a connection of our own: they reach the window
// that has the keyboard focus as if typed.
#include <memory>
#include <mutex>

#include "framework/input.hpp"

namespace fw::gtk {

namespace x11 {
class Connection;
}  // namespace x11

class X11KeySimulator final : public KeySimulator {
public:
    X11KeySimulator();
    ~X11KeySimulator() override;
    X11KeySimulator(const X11KeySimulator&) = delete;
    X11KeySimulator& operator=(const X11KeySimulator&) = delete;

    // Waits until the server has taken the event; fails for a key the keyboard map lacks.
    Status send(const KeyEvent& event) override;

private:
    std::mutex mutex_;
    std::unique_ptr<x11::Connection> connection_;  // opened on first use
};

}  // namespace fw::gtk
