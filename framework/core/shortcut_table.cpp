#include "shortcut_table.hpp"

#include <algorithm>

namespace fw {

Result<Shortcut> ShortcutTable::parse(std::string_view text) const { return parse_accelerator(text); }

Status ShortcutTable::register_shortcut(const Shortcut& shortcut) {
    // The lock spans the grab so the table never disagrees with what the backend holds.
    std::lock_guard lock(mutex_);
    if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end()) {
        return err(Errc::ShortcutTaken, "HotKey already registered: " + shortcut.to_string());
    }
    if (auto grabbed = backend_.grab(shortcut); !grabbed) return grabbed;
    registered_.push_back(shortcut);
    return {};
}

Status ShortcutTable::unregister(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    auto found = std::find(registered_.begin(), registered_.end(), shortcut);
    if (found == registered_.end()) return err("HotKey not registered: " + shortcut.to_string());
    // A grab the backend could not release stays in the table: it is still in effect.
    if (auto released = backend_.release(shortcut); !released) return released;
    registered_.erase(found);
    return {};
}

bool ShortcutTable::is_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
}

void ShortcutTable::unregister_all() {
    std::lock_guard lock(mutex_);
    for (const auto& shortcut : registered_) (void)backend_.release(shortcut);
    registered_.clear();
}

void ShortcutTable::set_handler(ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

ShortcutHandler ShortcutTable::handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

}  // namespace fw
