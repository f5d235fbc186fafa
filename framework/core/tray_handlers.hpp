#pragma once
// The tray as the application sees it: icons are created through the backend, while their
// menu and icon handlers stay here, per tray id, so every event reaches them on the main
// thread through the core.
#include <map>
#include <mutex>
#include <string>

#include "framework/tray.hpp"

namespace fw {

class TrayHandlers final : public TrayBackend {
public:
    explicit TrayHandlers(TrayBackend& backend) : backend_(backend) {}

    // The backend gets the options without the handlers: events come back through the host.
    Status create(const TrayIconOptions& options) override;
    bool exists(const std::string& id) const override { return backend_.exists(id); }
    Status set_menu(const std::string& id, const Menu& menu) override { return backend_.set_menu(id, menu); }
    Status set_tooltip(const std::string& id, const std::string& tooltip) override {
        return backend_.set_tooltip(id, tooltip);
    }

    TrayMenuHandler menu_handler(const std::string& id) const;
    TrayEventHandler icon_handler(const std::string& id) const;

private:
    struct Handlers {
        TrayMenuHandler on_menu_event;
        TrayEventHandler on_tray_event;
    };
    TrayBackend& backend_;
    mutable std::mutex mutex_;
    std::map<std::string, Handlers> handlers_;
};

}  // namespace fw
