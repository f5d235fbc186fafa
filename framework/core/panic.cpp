#include "framework/panic.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace fw {
namespace {

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Shared so a report in flight keeps its hook alive while another thread replaces it.
std::shared_ptr<const PanicHook>& installed_hook() {
    static std::shared_ptr<const PanicHook> hook;
    return hook;
}

std::string location_text(const PanicInfo& info) {
    if (!info.location) return "unknown location";
    const auto& where = *info.location;
    return where.file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
}

void write_default_report(const PanicInfo& info) {
    // One write per report, under a lock, so simultaneous panics do not interleave.
    static std::mutex stderr_mutex;
    const std::string text = "thread '" + (info.thread.empty() ? std::string("<unnamed>") : info.thread) +
                             "' panicked at " + location_text(info) + ":\n" +
                             info.message.value_or("Unknown panic payload") + "\n";
    std::lock_guard lock(stderr_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void panic(std::string message, std::source_location where) {
    throw PanicError(std::move(message), PanicLocation{where.file_name(), where.line(), where.column()});
}

void set_panic_hook(PanicHook hook) {
    auto shared = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hook_mutex());
    installed_hook() = std::move(shared);
}

void clear_panic_hook() {
    std::lock_guard lock(hook_mutex());
    installed_hook().reset();
}

void report_panic(const PanicInfo& info) {
    std::shared_ptr<const PanicHook> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = installed_hook();
    }
    if (!hook) {
        write_default_report(info);
        return;
    }
    // The hook runs outside the lock: several threads may panic at once, and a hook may
    // itself install another one.
    try {
        (*hook)(info);
    } catch (...) {
        // A failing hook must not turn the report into a second, unreported failure.
        write_default_report(info);
    }
}

PanicInfo panic_info_from_current_exception(std::string thread) {
    PanicInfo info;
    info.thread = std::move(thread);
    if (!std::current_exception()) return info;
    try {
        throw;
    } catch (const PanicError& error) {
        info.message = error.what();
        info.location = error.location();
    } catch (const std::exception& error) {
        info.message = error.what();
    } catch (const std::string& text) {
        info.message = text;
    } catch (const char* text) {
        if (text) info.message = text;
    } catch (...) {
        // Not a text: the message stays none.
    }
    return info;
}

}  // namespace fw
