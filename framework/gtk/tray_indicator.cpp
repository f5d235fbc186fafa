#include "tray_indicator.hpp"

#include <atomic>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "framework/panic.hpp"
#include "tray_icon_files.hpp"
#include "tray_menu.hpp"

namespace fw::gtk {
namespace {

// Shown when the options carry no pixels.
constexpr const char* kFallbackIconName = "application-x-executable";
// The library asks for the session bus and watches the tray host's name at the same time. When
// the host's name is seen first (a busy start), it never registers that icon. An icon a present
// host has not taken this long after it was made is made again, a few times at most.
constexpr guint kRegistrationCheckMs = 1000;
constexpr int kMaxRebuilds = 3;
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

bool connected(AppIndicator* indicator) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected")) return false;
    gboolean registered = FALSE;
    g_object_get(indicator, "connected", &registered, nullptr);
    return registered;
}

std::string not_found(const std::string& id) { return "tray icon " + id + " not found"; }

}  // namespace

struct IndicatorTray::Icons {
    struct Icon {
        AppIndicator* indicator = nullptr;
        GtkTrayMenu menu;
        // What the indicator is made from, to make it again.
        std::string indicator_id;
        std::string icon_name;
        std::string tooltip;
        Menu model;
        int rebuilds = 0;
        bool host_seen_unregistered = false;
        guint registration_check = 0;
    };

    explicit Icons(const HostLink& link) : host(link) {}
    ~Icons() {
        *alive = false;
        for (auto& [id, icon] : icons) {
            if (abandoned) continue;
            if (icon.registration_check) g_source_remove(icon.registration_check);
            g_object_unref(icon.indicator);
            drop_menu(icon.menu);
        }
    }

    Status create(const TrayIconOptions& options);
    Status set_menu(const std::string& id, const Menu& model);
    Status set_tooltip(const std::string& id, const std::string& tooltip);

    void install_menu(const std::string& id, Icon& icon, const Menu& model);
    static void make_indicator(Icon& icon);
    void watch_registration(const std::string& id, Icon& icon);
    void registration_checked(const std::string& id, bool host_present);
    // One look at an icon's registration, on its way from the timer to the bus's answer.
    struct RegistrationCheck {
        Icons* icons;
        std::shared_ptr<std::atomic<bool>> alive;
        std::string id;
    };
    static gboolean look_again(gpointer data);
    static void host_answered(GObject* source, GAsyncResult* result, gpointer data);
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
    // Read by the registration checks, which may answer after the icons are gone.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

void IndicatorTray::Icons::make_indicator(Icon& icon) {
    icon.indicator =
        app_indicator_new(icon.indicator_id.c_str(), icon.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(icon.indicator, icon.icon_name.c_str(), icon.tooltip.c_str());
    app_indicator_set_title(icon.indicator, icon.tooltip.c_str());
}

// Looks again once the icon had time to register, and asks the bus whether a tray host is there.
void IndicatorTray::Icons::watch_registration(const std::string& id, Icon& icon) {
    icon.registration_check =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kRegistrationCheckMs, look_again, new RegistrationCheck{this, alive, id},
                           [](gpointer data) { delete static_cast<RegistrationCheck*>(data); });
}

gboolean IndicatorTray::Icons::look_again(gpointer data) {
    const auto* check = static_cast<RegistrationCheck*>(data);
    if (!*check->alive) return G_SOURCE_REMOVE;
    auto found = check->icons->icons.find(check->id);
    if (found == check->icons->icons.end()) return G_SOURCE_REMOVE;
    found->second.registration_check = 0;
    if (connected(found->second.indicator)) return G_SOURCE_REMOVE;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return G_SOURCE_REMOVE;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", kTrayHostName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, host_answered, new RegistrationCheck(*check));
    g_object_unref(bus);
    return G_SOURCE_REMOVE;
}

void IndicatorTray::Icons::host_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RegistrationCheck> check(static_cast<RegistrationCheck*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    gboolean present = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    if (*check->alive) check->icons->registration_checked(check->id, present);
}

void IndicatorTray::Icons::registration_checked(const std::string& id, bool host_present) {
    auto found = icons.find(id);
    if (found == icons.end()) return;
    Icon& icon = found->second;
    // Without a host the library waits for one itself; a host that comes later is seen.
    if (!host_present || connected(icon.indicator) || icon.rebuilds >= kMaxRebuilds) return;
    // Seen twice, so that a host that came just before the first look has had its time.
    if (!icon.host_seen_unregistered) {
        icon.host_seen_unregistered = true;
        watch_registration(id, icon);
        return;
    }
    icon.host_seen_unregistered = false;
    ++icon.rebuilds;
    // The library keeps a reference of its own to an indicator it gave up on, and with it the bus
    // objects the new one needs: disposing releases them whoever still holds it.
    g_object_run_dispose(G_OBJECT(icon.indicator));
    g_object_unref(icon.indicator);
    make_indicator(icon);
    const Menu model = icon.model;
    install_menu(id, icon, model);
    app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
    watch_registration(id, icon);
}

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
        if (!written) return written.failure();
        icon_name = written.value().path.string();
    }
    // The indicator's id names its bus object; tray hosts remember settings by it.
    icon.indicator_id = identifier.empty() ? options.id : identifier + "-" + options.id;
    icon.icon_name = icon_name;
    icon.tooltip = options.tooltip;
    make_indicator(icon);
    const bool first = icons.empty();
    auto& placed = icons.emplace(options.id, std::move(icon)).first->second;
    install_menu(options.id, placed, options.menu);
    app_indicator_set_status(placed.indicator, APP_INDICATOR_STATUS_ACTIVE);
    watch_registration(options.id, placed);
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
    icon.model = model;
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
    icon.tooltip = tooltip;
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
        if (connected(icon.indicator)) return true;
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
