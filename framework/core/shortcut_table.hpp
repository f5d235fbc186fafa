#pragma once
// The global-shortcut plug-in's table: which combinations are registered, grabbed through the
// backend, and the one handler their events go to.
#include <mutex>
#include <vector>

#include "framework/app.hpp"
#include "framework/shortcut.hpp"

namespace fw {

class ShortcutTable final : public GlobalShortcuts {
public:
    explicit ShortcutTable(ShortcutBackend& backend) : backend_(backend) {}

    Result<Shortcut> parse(std::string_view text) const override;
    // Fails with "HotKey already registered: <combination>" for a combination in the table,
    // and with the backend's error when it cannot grab it.
    Status register_shortcut(const Shortcut& shortcut) override;
    // Fails with "HotKey not registered: <combination>" for one that is not in the table.
    Status unregister(const Shortcut& shortcut) override;
    bool is_registered(const Shortcut& shortcut) const override;
    void unregister_all() override;
    void set_handler(ShortcutHandler handler) override;

    // The handler at the moment of an event; empty when none was set.
    ShortcutHandler handler() const;

private:
    ShortcutBackend& backend_;
    mutable std::mutex mutex_;
    std::vector<Shortcut> registered_;
    ShortcutHandler handler_;
};

}  // namespace fw
