#pragma once
// A connection of our own to the X server, apart from GTK's, whose protocol errors are kept
// for the caller to read instead of ending the process.
#include <memory>
#include <optional>
#include <string>

#include "framework/result.hpp"

struct _XDisplay;  // Xlib's Display, opaque here

namespace fw::gtk::x11 {

class Connection {
public:
    // Opens the display named by DISPLAY.
    static Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // Waits until the server has handled every request sent so far, then answers the first
    // protocol error since the last call (and forgets it), or none.
    std::optional<std::string> sync_and_take_error();
    // The error kept so far, without waiting for the server; forgets it.
    std::optional<std::string> take_error();

private:
    explicit Connection(_XDisplay* display) : display_(display) {}
    _XDisplay* display_;
};

}  // namespace fw::gtk::x11
