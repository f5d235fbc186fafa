// Tray icons in memory: tooltip, image and the menu as last set.
#include "headless_parts.hpp"

namespace fw::headless {

namespace {

// Searches depth-first in menu order. Separators never match, and items inside a disabled submenu
// are skipped, so they cannot be found. The returned pointer points into the stored menu and stays
// valid only while that menu is unchanged.
MenuItem* find_item(Menu& menu, const std::string& id) {
    for (auto& item : menu) {
        if (item.kind != MenuItem::Kind::Separator && item.id == id) return &item;
        if (item.kind == MenuItem::Kind::Submenu && item.enabled) {
            if (auto* inner = find_item(item.items, id)) return inner;
        }
    }
    return nullptr;
}

std::string not_found(const std::string& id) { return "tray icon " + id + " not found"; }

}  // namespace

Status HeadlessBackend::Tray::create(const TrayIconOptions& options) {
    if (auto injected = owner_->faults_.take("tray.create", options.id)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    // A duplicate id fails without replacing the existing icon. The fault check comes first, so an
    // injected failure takes precedence over the duplicate error.
    if (icons_.count(options.id)) return err("tray icon " + options.id + " already exists");
    icons_.emplace(options.id,
                   TrayRecord{options.id, options.tooltip, options.icon, options.menu, options.icon_as_template});
    owner_->oplog_.record("tray.create " + options.id);
    return {};
}

bool HeadlessBackend::Tray::exists(const std::string& id) const {
    std::lock_guard lock(owner_->mutex_);
    return icons_.count(id) != 0;
}

Status HeadlessBackend::Tray::set_menu(const std::string& id, const Menu& menu) {
    if (auto injected = owner_->faults_.take("tray.set_menu", id)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return err(not_found(id));
    // The whole menu is replaced, so check marks flipped by earlier clicks go with the old menu.
    it->second.menu = menu;
    owner_->oplog_.record("tray.set_menu " + id);
    return {};
}

Status HeadlessBackend::Tray::set_tooltip(const std::string& id, const std::string& tooltip) {
    if (auto injected = owner_->faults_.take("tray.set_tooltip", id)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return err(not_found(id));
    it->second.tooltip = tooltip;
    owner_->oplog_.record("tray.set_tooltip " + id);
    return {};
}

// Returns a copy, taken under the lock, that later changes do not affect.
std::optional<TrayRecord> HeadlessBackend::Tray::record(const std::string& id) const {
    std::lock_guard lock(owner_->mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

// A click asks no fault injector and writes nothing to the operation log. It returns false for an
// unknown tray, an unknown or disabled item, or a submenu.
bool HeadlessBackend::Tray::click(const std::string& tray_id, const std::string& item_id) {
    std::lock_guard lock(owner_->mutex_);
    auto it = icons_.find(tray_id);
    if (it == icons_.end()) return false;
    MenuItem* item = find_item(it->second.menu, item_id);
    if (!item || !item->enabled || item->kind == MenuItem::Kind::Submenu) return false;
    // The item is toggled in place in the stored menu, so a later record() shows the new mark.
    if (item->kind == MenuItem::Kind::Check) item->checked = !item->checked;
    return true;
}

}  // namespace fw::headless
