/*
 * Creates the tray icon and the windows the configuration does not declare: the pill, the toast
 * above it and the hidden main webview pointed at the web application. create_startup_windows
 * stops at the first failure, so main is not created when pill or toast fails. The window manager,
 * reached through AppState, receives the pill and main handles when present; its absence is logged
 * or ignored, not a failure. Positions are logical pixels taken from the primary monitor with a
 * fixed fallback. The address comes from TAVRIN_URL, or the built-in one.
 */
#include "shell/startup_windows.hpp"

#include <optional>
#include <string>
#include <utility>

#include "assets/tray_icon.hpp"
#include "commands/toast_window_size.hpp"
#include "config/build_config.hpp"
#include "framework/env.hpp"
#include "framework/image.hpp"
#include "framework/log.hpp"
#include "shell/main_window_scripts.hpp"
#include "state/navigation_gates.hpp"
#include "state/app_state.hpp"
#include "shell/tray_events.hpp"
#include "shell/tray_menu.hpp"
#include "utils/domain.hpp"
#include "utils/web_address.hpp"
#include "state/floating_window.hpp"
#include "state/window_manager.hpp"
#include "utils/logger.hpp"
#include "utils/utf8.hpp"

namespace tavrin {
namespace {

constexpr const char* kLogTarget = utils::logger::kAppTarget;

constexpr double kPillWidth = WindowManager::kPillWidth;
constexpr double kPillHeight = WindowManager::kPillHeight;
constexpr double kPillBottomMargin = WindowManager::kPillBottomMargin;
constexpr fw::LogicalPosition kFallbackPillPosition{660, 830};

// When AppState is not managed yet, callers get no manager and skip storing the window handle.
std::optional<WindowManager> window_manager(const fw::AppHandle& app) {
    auto state = app.try_state<state::AppState>();
    if (!state) return std::nullopt;
    return state->get_window_manager();
}

// TAVRIN_URL when it is set and readable as text, else the built-in origin (with its warning).
std::string web_app_address() {
    auto value = fw::env::get("TAVRIN_URL");
    if (!value) return default_web_app_url("environment variable not found");
    // Both an unset variable and non-UTF-8 bytes fall back here; any other text, even a malformed
    // URL, is returned and only parsed later in create_main_window.
    if (!utils::is_valid_utf8(*value)) return default_web_app_url("environment variable was not valid unicode");
    return *value;
}

fw::Status create_pill_and_toast(fw::AppHandle& app) {
    // Computed once and reused below, so the toast is placed from the same point the pill was
    // created at.
    const fw::LogicalPosition pill_position = default_pill_position(app);
    auto pill =
        app.create_window(floating_window_options("pill", "pill", "Recording", kPillWidth, kPillHeight, pill_position));
    // On a pill failure nothing else is created and the error goes straight to the caller.
    if (!pill) return pill.failure();
    if (auto manager = window_manager(app)) {
        manager->set_pill_window(pill.value());
        fw::log::info(kLogTarget, "Created pill window and stored in WindowManager");
    } else {
        fw::log::warn(kLogTarget, "Could not store pill window reference - WindowManager not available");
    }

    // Centred over the pill, its bottom edge a small gap above the pill's top edge.
    const fw::LogicalPosition toast_position{pill_position.x - (kToastWidth - kPillWidth) / 2,
                                             pill_position.y - kToastHeight - kToastGapAbovePill};
    // With toast wider than pill, x moves left by half the width difference, so both share one
    // centre line.
    fw::log::info(kLogTarget, "Toast window position: ({}, {}) - above pill at ({}, {})",
                  format_number(toast_position.x), format_number(toast_position.y), format_number(pill_position.x),
                  format_number(pill_position.y));
    auto toast = app.create_window(
        floating_window_options("toast", "toast", "Feedback", kToastWidth, kToastHeight, toast_position));
    // A toast failure returns the error, but the pill stays created and already stored in the
    // manager.
    if (!toast) return toast.failure();
    fw::log::info(kLogTarget, "Created pill and toast windows");
    return {};
}

fw::Status create_main_window(fw::AppHandle& app) {
    const std::string address = web_app_address();
    fw::log::info(kLogTarget, "Creating main Tavrin webview with URL: {}", address);

    auto parsed = utils::web_address::parse_absolute_url(address);
    if (!parsed) {
        fw::log::error(kLogTarget, "Invalid TAVRIN_URL '{}': {}. Using default.", address, parsed.error());
        // A rejected TAVRIN_URL is replaced by the built-in address; if that too fails to parse,
        // no main window is made.
        parsed = utils::web_address::parse_absolute_url(config::kWebAppUrl);
        if (!parsed) return fw::err("the built-in web application address is not a URL: " + parsed.error());
    }

    fw::WindowOptions options;
    options.label = "main";
    options.url = fw::WebviewUrl::external(parsed.value());
    options.title = "Tavrin";
    options.width = 1200;
    options.height = 800;
    options.min_width = 800;
    options.min_height = 600;
    options.center = true;
    options.resizable = true;
    // Created hidden; something else has to show it, such as the tray click handlers that show and
    // focus "main".
    options.visible = false;
    options.initialization_scripts = {main_window_initialization_script()};
    options.on_navigation = main_window_may_navigate;
    options.open_externally = main_window_opens_externally;
    // The options are moved in, so they cannot be reused after this call.
    auto main = app.create_window(std::move(options));
    if (!main) return main.failure();
    fw::log::info(kLogTarget, "Created main Tavrin webview window");

    // Unlike the pill, a missing manager here is passed over without a warning.
    if (auto manager = window_manager(app)) {
        manager->set_main_window(main.value());
        fw::log::debug(kLogTarget, "Main window reference stored in WindowManager");
    }
    return {};
}

}  // namespace

fw::Status create_tray_icon(fw::AppHandle& app, fw::Menu menu) {
    // The icon image is compiled in; a decode failure is both logged and returned, and no tray
    // icon is created.
    auto image = fw::decode_png(assets::tray_icon_png());
    if (!image) {
        fw::log::error(kLogTarget, "Failed to decode tray icon PNG: {}", image.error());
        return fw::err("Failed to decode tray icon: " + image.error());
    }
    fw::TrayIconOptions options;
    options.id = kMainTrayId;
    options.icon = std::move(image.value());
    // Marks the image as a template icon for the platform's tray styling.
    options.icon_as_template = true;
    options.tooltip = "Tavrin";
    options.menu = std::move(menu);
    options.on_menu_event = on_tray_menu_event;
    options.on_tray_event = on_tray_icon_event;
    // The tray facility's own status is returned unchanged.
    return app.tray().create(options);
}

fw::Status create_startup_windows(fw::AppHandle& app) {
    if (auto created = create_pill_and_toast(app); !created) return created;
    return create_main_window(app);
}

fw::LogicalPosition default_pill_position(const fw::AppHandle& app) {
    const std::optional<fw::Monitor> monitor = app.primary_monitor();
    // The negated comparison also rejects a NaN scale, not only zero or negative ones, so the
    // divisions below never divide by zero.
    if (!monitor || !(monitor->scale_factor > 0)) {
        fw::log::warn(kLogTarget, "Could not get monitor info, using fallback position");
        return kFallbackPillPosition;
    }
    // Physical pixels over scale give logical size: a 2880x1800 screen at scale 2 is 1440x900, so
    // x = (1440 − kPillWidth) / 2 and y = 900 − kPillHeight − kPillBottomMargin.
    const double width = monitor->size.width / monitor->scale_factor;
    const double height = monitor->size.height / monitor->scale_factor;
    const fw::LogicalPosition position{(width - kPillWidth) / 2, height - kPillHeight - kPillBottomMargin};
    fw::log::info(kLogTarget, "Calculated default pill position: ({}, {}) on {}x{} screen", format_number(position.x),
                  format_number(position.y), format_number(width), format_number(height));
    return position;
}

std::string default_web_app_url(const std::string& /*read_error*/) {
    fw::log::warn(kLogTarget, "TAVRIN_URL not set, using default");
    // Returns the compiled-in address, which create_main_window parses like any other.
    return config::kWebAppUrl;
}

}  // namespace tavrin
