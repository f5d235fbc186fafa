#include "tray_menu.hpp"

#include <gtk/gtk.h>

namespace fw::gtk {
namespace {

struct Activation {
    std::shared_ptr<MenuActivated> callback;
    std::string item_id;
    // Enabled, and in no disabled submenu. A menu never changes once built (it is replaced
    // whole), so this holds for its life.
    bool reachable;
};

// A tray host can still send an event for an entry it shows disabled; such an event is dropped,
// and a check mark it toggled goes back.
void on_item_activated(GtkMenuItem* widget, gpointer data) {
    const auto* activation = static_cast<const Activation*>(data);
    if (activation->reachable) {
        (*activation->callback)(activation->item_id);
        return;
    }
    if (!GTK_IS_CHECK_MENU_ITEM(widget)) return;
    auto* check = GTK_CHECK_MENU_ITEM(widget);
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item_activated), data);
    gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item_activated), data);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* build_item(const MenuItem& item, const std::shared_ptr<MenuActivated>& callback, bool reachable);

GtkWidget* build_menu(const Menu& model, const std::shared_ptr<MenuActivated>& callback, bool reachable,
                      GtkWidget** primary) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : model) {
        GtkWidget* widget = build_item(item, callback, reachable);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (primary && !*primary && item.kind == MenuItem::Kind::Normal && item.enabled) *primary = widget;
    }
    return menu;
}

GtkWidget* build_item(const MenuItem& item, const std::shared_ptr<MenuActivated>& callback, bool reachable) {
    reachable = reachable && item.enabled;
    GtkWidget* widget = nullptr;
    switch (item.kind) {
        case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::Submenu:
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items, callback, reachable, nullptr));
            break;
        case MenuItem::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Set before the handler is connected: setting the state activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
            break;
        case MenuItem::Kind::Normal: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activated),
                              new Activation{callback, item.id, reachable}, free_activation, GConnectFlags{});
    }
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    gtk_widget_show(widget);
    return widget;
}

}  // namespace

GtkTrayMenu build_gtk_menu(const Menu& model, MenuActivated on_activate) {
    auto callback = std::make_shared<MenuActivated>(std::move(on_activate));
    GtkTrayMenu built;
    built.menu = build_menu(model, callback, true, &built.primary_item);
    g_object_ref_sink(built.menu);
    gtk_widget_show(built.menu);
    return built;
}

}  // namespace fw::gtk
