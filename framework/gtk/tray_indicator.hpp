#pragma once
// Tray icons as Ayatana application indicators (StatusNotifierItem with a D-Bus menu), on the
// main thread. The pixels go to a PNG file the tray host reads; the menu model becomes a
// GtkMenu, replaced whole; an activated item is reported to the host with its id.
//
// Indicators report no clicks on the icon: the tray host opens the menu on a left click. A
// middle click (the host's "secondary activate") activates the menu's first enabled plain item
// and is reported as that item's menu event; icon events are never reported. The tooltip is
// the indicator's title. An icon that a present tray host has not taken soon after it was made
// is made again: on a busy start the library can miss its one chance to register.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/tray.hpp"
#include "host_link.hpp"
#include "main_thread.hpp"

namespace fw::gtk {

class IndicatorTray final : public TrayBackend {
public:
    // Without a display (GTK not initialised) every icon is refused.
    IndicatorTray(std::shared_ptr<MainThread> main, const HostLink& host, bool display = true);
    ~IndicatorTray() override;
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    Status create(const TrayIconOptions& options) override;
    bool exists(const std::string& id) const override;
    Status set_menu(const std::string& id, const Menu& menu) override;
    Status set_tooltip(const std::string& id, const std::string& tooltip) override;

    // Told on the main thread when the first icon is made; empty to stop.
    void on_first_icon(std::function<void()> created);
    // Main thread only: whether an icon has reached the tray host (the watcher took it).
    bool any_icon_registered() const;

    struct Icons;

private:
    std::shared_ptr<MainThread> main_;
    const bool display_;
    std::unique_ptr<Icons> icons_;  // main thread only
    mutable std::mutex ids_mutex_;
    std::set<std::string> ids_;
};

}  // namespace fw::gtk
