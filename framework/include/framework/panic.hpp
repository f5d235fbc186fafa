#pragma once
// Panics: an exception escaping a task, a callback or a catching point. They go to one
// process-wide hook (installed by the application) or, before that, to a default report.
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "framework/result.hpp"

namespace fw {

struct PanicLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct PanicInfo {
    std::optional<std::string> message;  // none when the payload is not a text
    std::optional<PanicLocation> location;
    std::string thread;  // task or thread name, when known
    bool can_unwind = true;
};

// A panic raised on purpose, carrying where it was raised.
class PanicError : public std::runtime_error {
public:
    PanicError(std::string message, PanicLocation location)
        : std::runtime_error(std::move(message)), location_(std::move(location)) {}
    const PanicLocation& location() const { return location_; }

private:
    PanicLocation location_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;
void set_panic_hook(PanicHook hook);
void clear_panic_hook();
// Hands the panic to the hook, or writes the default report to standard error.
void report_panic(const PanicInfo& info);
// The panic record of the exception being handled; call inside a catch block.
PanicInfo panic_info_from_current_exception(std::string thread = {});

// Runs f; a panic is reported and then caught, coming back as an error text.
template <class F>
Status catch_panic(F&& f, std::string thread = {}) {
    try {
        f();
        return {};
    } catch (...) {
        auto info = panic_info_from_current_exception(std::move(thread));
        report_panic(info);
        return err(info.message.value_or("Unknown panic payload"));
    }
}

}  // namespace fw
