#pragma once
// A tray menu model turned into a GtkMenu: submenus, check items, separators, enabled flags.
// Activating an item calls back with its id; the states set here fire nothing.
#include <functional>
#include <memory>
#include <string>

#include "framework/tray.hpp"

typedef struct _GtkWidget GtkWidget;

namespace fw::gtk {

using MenuActivated = std::function<void(const std::string& item_id)>;

struct GtkTrayMenu {
    GtkWidget* menu = nullptr;          // a reference of our own: release with g_object_unref
    GtkWidget* primary_item = nullptr;  // the first enabled plain item of the top level, if any
};

// On the main thread.
GtkTrayMenu build_gtk_menu(const Menu& model, MenuActivated on_activate);

}  // namespace fw::gtk
