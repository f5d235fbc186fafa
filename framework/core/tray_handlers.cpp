/*
 * Keeps each tray icon's menu and icon handlers in a map keyed by tray id, guarded by one mutex,
 * and passes the icon itself to the wrapped backend with those handlers cleared; lookups return
 * copies of the stored handlers, and an unknown id gets an empty one.
 */
#include "tray_handlers.hpp"

#include <optional>

namespace fw {

Status TrayHandlers::create(const TrayIconOptions& options) {
    std::optional<Handlers> previous;
    {
        // Kept before the icon exists, so an event right after creation finds its handler.
        std::lock_guard lock(mutex_);
        if (auto found = handlers_.find(options.id); found != handlers_.end()) previous = found->second;
        handlers_[options.id] = Handlers{options.on_menu_event, options.on_tray_event};
    }
    TrayIconOptions forwarded = options;
    forwarded.on_menu_event = nullptr;
    forwarded.on_tray_event = nullptr;
    Status created = backend_.create(forwarded);
    // On a failed create the map goes back to what it held before: the replaced handlers return,
    // or the new id's entry is removed.
    if (!created) {
        std::lock_guard lock(mutex_);
        if (previous) {
            handlers_[options.id] = *previous;
        } else {
            handlers_.erase(options.id);
        }
    }
    return created;
}

TrayMenuHandler TrayHandlers::menu_handler(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = handlers_.find(id);
    return found == handlers_.end() ? TrayMenuHandler{} : found->second.on_menu_event;
}

TrayEventHandler TrayHandlers::icon_handler(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = handlers_.find(id);
    return found == handlers_.end() ? TrayEventHandler{} : found->second.on_tray_event;
}

}  // namespace fw
