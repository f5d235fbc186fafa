/*
 * Describes a tray icon and what a backend must do with it: TrayIconOptions carries the icon, its
 * menu tree and both handlers into TrayBackend::create, after which set_menu and set_tooltip
 * address that icon by the same id. Menus nest through each Submenu item's own list of items.
 */
#pragma once
// The tray icon: one icon by id with tooltip and RGBA image; its whole menu replaced at once.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/image.hpp"
#include "framework/result.hpp"

namespace fw {

// The factories below build items by aggregate initialisation in field order, so reordering or
// adding fields means keeping their brace lists in step.
struct MenuItem {
    enum class Kind { Normal, Check, Submenu, Separator };
    Kind kind = Kind::Normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> items;  // submenu entries

    static MenuItem normal(std::string id, std::string text, bool enabled = true) {
        return {Kind::Normal, std::move(id), std::move(text), enabled, false, {}};
    }
    static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true) {
        return {Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
    }
    static MenuItem submenu(std::string id, std::string text, bool enabled, std::vector<MenuItem> items) {
        return {Kind::Submenu, std::move(id), std::move(text), enabled, false, std::move(items)};
    }
    // A separator carries no id or text and stays enabled.
    static MenuItem separator() { return {Kind::Separator, {}, {}, true, false, {}}; }
    // Defaulted equality compares the nested items too, so two menus match only when their whole
    // trees do.
    bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Leave, Move };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
};

class AppHandle;
using TrayMenuHandler = std::function<void(AppHandle& app, const std::string& item_id)>;
using TrayEventHandler = std::function<void(AppHandle& app, const TrayEvent& event)>;

struct TrayIconOptions {
    std::string id;
    std::string tooltip;
    RgbaImage icon;
    // Drawn by the desktop in its own colours where it supports that (macOS); ignored elsewhere.
    bool icon_as_template = false;
    Menu menu;
    bool show_menu_on_left_click = false;
    TrayMenuHandler on_menu_event;
    TrayEventHandler on_tray_event;
};

class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // The icon is named by options.id; exists, set_menu and set_tooltip take that same id.
    virtual Status create(const TrayIconOptions& options) = 0;
    virtual bool exists(const std::string& id) const = 0;
    virtual Status set_menu(const std::string& id, const Menu& menu) = 0;
    virtual Status set_tooltip(const std::string& id, const std::string& tooltip) = 0;
};

}  // namespace fw
