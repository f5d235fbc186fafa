#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

// Every event of every registered combination goes to the one handler, on the main thread.
std::unique_ptr<Plugin> global_shortcut(ShortcutHandler handler) {
    return make_plugin("global-shortcut", [handler = std::move(handler)](AppHandle& app) -> Status {
        app.global_shortcuts().set_handler(handler);
        return {};
    });
}

}  // namespace fw::plugins
