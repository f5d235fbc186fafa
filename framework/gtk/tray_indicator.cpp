#include "tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "framework/panic.hpp"
#include "tray_icon_files.hpp"
#include "tray_menu.hpp"

namespace fw::gtk {
namespace {

// Shown when the options carry no pixels.
constexpr const char* kFallbackIconName = "application-x-executable";

std::string not_found(const std::string& id) { return "tray icon " + id + " not found"; }

}  // namespace

struct IndicatorTray::Icons {
    struct Icon {
        AppIndicator* indicator = nullptr;
        GtkTrayMenu menu;
    };

    explicit Icons(const HostLink& link) : host(link) {}
    ~Icons() {
        for (auto& [id, icon] : icons) {
            if (abandoned) continue;
            g_object_unref(icon.indicator);
            drop_menu(icon.menu);
        }
    }

    Status create(const TrayIconOptions& options);
    Status set_menu(const std::string& id, const Menu& model);
    Status set_tooltip(const std::string& id, const std::string& tooltip);

    void install_menu(const std::string& id, Icon& icon, const Menu& model);
    static void drop_menu(GtkTrayMenu& menu) {
        if (!menu.menu) return;
        gtk_widget_destroy(menu.menu);
        g_object_unref(menu.menu);
        menu = {};
    }

    const HostLink& host;
    std::unique_ptr<TrayIconFiles> files;
    std::function<void()> first_created;
    std::map<std::string, Icon> icons;
    // Ended off the main thread: the GTK objects are left alone, only the files go.
    bool abandoned = false;
};

Status IndicatorTray::Icons::create(const TrayIconOptions& options) {
    if (options.id.empty()) return err("a tray icon needs an id");
    if (icons.count(options.id)) return err("tray icon " + options.id + " already exists");
    const std::string identifier = host.app_identifier();
    if (!files) files = std::make_unique<TrayIconFiles>(identifier);

    Icon icon;
    // By absolute path, not by name in an icon-theme folder: with a theme folder the library's
    // fallback for desktops without a tray host reads past the end of GTK's search path.
    std::string icon_name = kFallbackIconName;
    if (!options.icon.rgba.empty()) {
        auto written = files->write(options.id, options.icon);
        if (!written) return err(written.error());
        icon_name = written.value().path.string();
    }
    // The indicator's id names its bus object; tray hosts remember settings by it.
    const std::string indicator_id = identifier.empty() ? options.id : identifier + "-" + options.id;
    icon.indicator =
        app_indicator_new(indicator_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(icon.indicator, icon_name.c_str(), options.tooltip.c_str());
    app_indicator_set_title(icon.indicator, options.tooltip.c_str());
    const bool first = icons.empty();
    auto& placed = icons.emplace(options.id, std::move(icon)).first->second;
    install_menu(options.id, placed, options.menu);
    app_indicator_set_status(placed.indicator, APP_INDICATOR_STATUS_ACTIVE);
    if (first && first_created) (void)catch_panic([&] { first_created(); }, "main");
    return {};
}

void IndicatorTray::Icons::install_menu(const std::string& id, Icon& icon, const Menu& model) {
    GtkTrayMenu built = build_gtk_menu(model, [link = &host, id](const std::string& item_id) {
        if (BackendHost* target = link->get()) {
            (void)catch_panic([&] { target->tray_menu_event(id, item_id); }, "main");
        }
    });
    // The old target goes first: the indicator would look for it in the new menu, and fail loudly.
    app_indicator_set_secondary_activate_target(icon.indicator, nullptr);
    app_indicator_set_menu(icon.indicator, GTK_MENU(built.menu));
    app_indicator_set_secondary_activate_target(icon.indicator, built.primary_item);
    drop_menu(icon.menu);
    icon.menu = built;
}

Status IndicatorTray::Icons::set_menu(const std::string& id, const Menu& model) {
    auto found = icons.find(id);
    if (found == icons.end()) return err(not_found(id));
    install_menu(id, found->second, model);
    return {};
}

Status IndicatorTray::Icons::set_tooltip(const std::string& id, const std::string& tooltip) {
    auto found = icons.find(id);
    if (found == icons.end()) return err(not_found(id));
    Icon& icon = found->second;
    app_indicator_set_title(icon.indicator, tooltip.c_str());
    const char* name = app_indicator_get_icon(icon.indicator);
    app_indicator_set_icon_full(icon.indicator, name ? name : kFallbackIconName, tooltip.c_str());
    return {};
}

IndicatorTray::IndicatorTray(std::shared_ptr<MainThread> main, const HostLink& host, bool display)
    : main_(std::move(main)), display_(display), icons_(std::make_unique<Icons>(host)) {}

IndicatorTray::~IndicatorTray() {
    if (!main_->is_current()) icons_->abandoned = true;
}

Status IndicatorTray::create(const TrayIconOptions& options) {
    if (!display_) return err("no display available");
    Status created = main_->call([&]() -> Status { return icons_->create(options); });
    if (created) {
        std::lock_guard lock(ids_mutex_);
        ids_.insert(options.id);
    }
    return created;
}

void IndicatorTray::on_first_icon(std::function<void()> created) {
    // Before the loop runs, or on it: either way no icon is being made meanwhile.
    icons_->first_created = std::move(created);
}

// Read, not followed: a handler on the indicator's own signal keeps a later indicator of the
// same id from ever registering in this process.
bool IndicatorTray::any_icon_registered() const {
    for (const auto& [id, icon] : icons_->icons) {
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(icon.indicator), "connected")) continue;
        gboolean connected = FALSE;
        g_object_get(icon.indicator, "connected", &connected, nullptr);
        if (connected) return true;
    }
    return false;
}

bool IndicatorTray::exists(const std::string& id) const {
    std::lock_guard lock(ids_mutex_);
    return ids_.count(id) != 0;
}

Status IndicatorTray::set_menu(const std::string& id, const Menu& menu) {
    return main_->call([&]() -> Status { return icons_->set_menu(id, menu); });
}

Status IndicatorTray::set_tooltip(const std::string& id, const std::string& tooltip) {
    return main_->call([&]() -> Status { return icons_->set_tooltip(id, tooltip); });
}

}  // namespace fw::gtk
