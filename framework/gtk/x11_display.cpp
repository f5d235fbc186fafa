#include "x11_display.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <X11/Xlib.h>

namespace fw::gtk::x11 {
namespace {

// The error handler is one per process: errors on our connections are kept here, every other
// one goes on to the handler that was installed before (GTK's, for its own display).
struct ErrorTrap {
    // Recursive: closing a connection holds it, and the close may itself report an error.
    std::recursive_mutex mutex;
    std::map<Display*, std::optional<Error>> ours;
    XErrorHandler previous = nullptr;
    bool installed = false;
};

ErrorTrap& trap() {
    static ErrorTrap instance;
    return instance;
}

int on_error(Display* display, XErrorEvent* error) {
    auto& errors = trap();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(errors.mutex);
        if (auto found = errors.ours.find(display); found != errors.ours.end()) {
            if (!found->second) {
                char text[256] = {};
                XGetErrorText(display, error->error_code, text, sizeof text);
                found->second = err(protocol_error(error->error_code), std::string(text) + " (request " +
                                                                           std::to_string(error->request_code) + "." +
                                                                           std::to_string(error->minor_code) + ")");
            }
            return 0;
        }
        previous = errors.previous;
    }
    return previous ? previous(display, error) : 0;
}

class ProtocolErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "x11"; }
    std::string message(int number) const override { return "X protocol error " + std::to_string(number); }
};

}  // namespace

const std::error_category& protocol_error_category() noexcept {
    static const ProtocolErrorCategory category;
    return category;
}

Result<std::unique_ptr<Connection>> Connection::open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return err("cannot open the X display");
    auto& errors = trap();
    {
        std::lock_guard lock(errors.mutex);
        errors.ours[display] = std::nullopt;
        if (!errors.installed) {
            errors.previous = XSetErrorHandler(on_error);
            errors.installed = true;
        }
    }
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
    auto& errors = trap();
    // Under the lock, so a connection opened meanwhile at the same address keeps its entry.
    std::lock_guard lock(errors.mutex);
    XCloseDisplay(display_);
    errors.ours.erase(display_);
}

std::optional<Error> Connection::sync_and_take_error() {
    XSync(display_, False);
    return take_error();
}

std::optional<Error> Connection::take_error() {
    auto& errors = trap();
    std::lock_guard lock(errors.mutex);
    auto found = errors.ours.find(display_);
    if (found == errors.ours.end()) return std::nullopt;
    return std::exchange(found->second, std::nullopt);
}

}  // namespace fw::gtk::x11
