#pragma once
// A connection of our own to the X server, apart from GTK's, whose protocol errors are kept
// for the caller to read instead of ending the process.
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "framework/result.hpp"

struct _XDisplay;  // Xlib's Display, opaque here

namespace fw::gtk::x11 {

// The X server's protocol error numbers (BadAccess, BadValue, ...) as error codes.
const std::error_category& protocol_error_category() noexcept;
inline std::error_code protocol_error(int number) noexcept { return {number, protocol_error_category()}; }

class Connection {
public:
    // Opens the display named by DISPLAY.
    static Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // Waits until the server has handled every request sent so far, then answers the first
    // protocol error since the last call (and forgets it), or none. Its code is the protocol
    // error's number; its message the server's text, e.g. "BadAccess (...) (request 33.0)".
    std::optional<Error> sync_and_take_error();
    // The error kept so far, without waiting for the server; forgets it.
    std::optional<Error> take_error();

private:
    explicit Connection(_XDisplay* display) : display_(display) {}
    _XDisplay* display_;
};

}  // namespace fw::gtk::x11
