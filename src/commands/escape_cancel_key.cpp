/*
 * Takes Escape as a global shortcut and gives it back through the application's global-shortcut
 * manager, parsing the accelerator text afresh at each call. Only a parse failure during
 * registration is reported as an error. A failed registration is logged and returned as success.
 * Both release paths turn every error into debug logs, so callers never have to branch on whether
 * the key was actually held.
 */
#include "commands/escape_cancel_key.hpp"

#include <optional>
#include <utility>

#include "framework/log.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

}  // namespace

fw::Status register_escape_cancel_key(const fw::AppHandle& app) {
    auto& shortcuts = app.global_shortcuts();
    auto escape = shortcuts.parse(kEscapeAccelerator);
    if (!escape) return fw::err("Failed to parse ESC shortcut: " + escape.error());
    fw::log::info(kTarget, "Attempting to register ESC shortcut: {}", escape.value().to_string());

    // A register failure, such as another program already holding Escape, still returns success so
    // the recording that just started is not aborted.
    if (auto registered = shortcuts.register_shortcut(escape.value()); !registered) {
        fw::log::error(kTarget, "Failed to register ESC shortcut: {}", registered.error());
        fw::log::warn(kTarget, "Recording will continue without ESC cancellation support");
        return {};
    }
    fw::log::info(kTarget, "Successfully registered global ESC key for recording cancellation");
    return {};
}

void release_escape_after_stop(const fw::AppHandle& app) {
    auto& shortcuts = app.global_shortcuts();
    if (auto escape = shortcuts.parse(kEscapeAccelerator); !escape) {
        fw::log::debug(kTarget, "Failed to parse ESC shortcut for unregistration: {}", escape.error());
    } else if (auto released = shortcuts.unregister(escape.value()); !released) {
        fw::log::debug(kTarget, "Failed to unregister ESC shortcut (might not have been registered): {}",
                       released.error());
    } else {
        fw::log::info(kTarget, "Unregistered ESC shortcut");
    }
    // Logged on every path, including after a parse or unregister failure.
    fw::log::debug(kTarget, "Unregistered ESC key and cleaned up state");
}

void release_escape_after_cancel(const fw::AppHandle& app) {
    auto& shortcuts = app.global_shortcuts();
    if (auto escape = shortcuts.parse(kEscapeAccelerator); !escape) {
        fw::log::debug(kTarget, "Failed to parse ESC shortcut: {}", escape.error());
    } else if (auto released = shortcuts.unregister(escape.value()); !released) {
        fw::log::debug(kTarget, "Failed to unregister ESC shortcut: {}", released.error());
    }
}

}  // namespace tavrin::commands
