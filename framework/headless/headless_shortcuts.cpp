// Global shortcuts in memory: grabbed combinations, and those another program holds.
#include <algorithm>

#include "headless_parts.hpp"

namespace fw::headless {

// Faults and conflicts are matched on the text form of the shortcut. An occupied combination fails
// with ShortcutTaken and is neither added nor logged.
Status HeadlessBackend::Shortcuts::grab(const Shortcut& shortcut) {
    const std::string text = shortcut.to_string();
    if (auto injected = owner_->faults_.take("shortcut.grab", text)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    if (occupied_.count(text)) {
        return err(Errc::ShortcutTaken, "conflict: " + text + " is already grabbed by another application");
    }
    // A second grab of the same shortcut keeps a single entry at its first position, but each grab
    // is logged.
    if (std::find(grabbed_.begin(), grabbed_.end(), shortcut) == grabbed_.end()) grabbed_.push_back(shortcut);
    owner_->oplog_.record("shortcut.grab " + text);
    return {};
}

Status HeadlessBackend::Shortcuts::release(const Shortcut& shortcut) {
    const std::string text = shortcut.to_string();
    if (auto injected = owner_->faults_.take("shortcut.release", text)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    // Releasing a shortcut that was never grabbed still succeeds and is logged.
    std::erase(grabbed_, shortcut);
    owner_->oplog_.record("shortcut.release " + text);
    return {};
}

std::vector<Shortcut> HeadlessBackend::Shortcuts::grabbed() const {
    std::lock_guard lock(owner_->mutex_);
    return grabbed_;
}

bool HeadlessBackend::Shortcuts::is_grabbed(const Shortcut& shortcut) const {
    std::lock_guard lock(owner_->mutex_);
    return std::find(grabbed_.begin(), grabbed_.end(), shortcut) != grabbed_.end();
}

// Marks a combination as held elsewhere; later grabs of it fail. A grab made before this call
// stays in grabbed_.
void HeadlessBackend::Shortcuts::occupy(const Shortcut& shortcut) {
    std::lock_guard lock(owner_->mutex_);
    occupied_.insert(shortcut.to_string());
}

}  // namespace fw::headless
