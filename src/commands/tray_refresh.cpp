/*
 * Rebuilds the tray menu through the registered TrayMenuRebuilder, and succeeds without doing
 * anything when none is registered or its function is empty.
 */
#include "commands/tray_refresh.hpp"

#include "framework/app.hpp"

namespace tavrin::commands {

fw::Status rebuild_tray_menu(fw::AppHandle& app) {
    auto rebuilder = app.try_state<TrayMenuRebuilder>();
    if (!rebuilder || !rebuilder->rebuild) return {};
    return rebuilder->rebuild(app);
}

}  // namespace tavrin::commands
