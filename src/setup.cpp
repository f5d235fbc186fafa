#include "setup.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/capture_provider.hpp"
#include "audio/recorder.hpp"
#include "commands/audio_devices.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/recording_capture.hpp"
#include "commands/auth.hpp"
#include "commands/onboarding.hpp"
#include "commands/settings.hpp"
#include "commands/tray_refresh.hpp"
#include "env_file.hpp"
#include "framework/env.hpp"
#include "framework/log.hpp"
#include "framework/plugins.hpp"
#include "framework/startup_timeline.hpp"
#include "framework/store.hpp"
#include "panic_hook.hpp"
#include "services/action_state.hpp"
#include "services/update_http.hpp"
#include "shell/startup_hotkeys.hpp"
#include "shell/startup_tasks.hpp"
#include "shell/startup_windows.hpp"
#include "state/app_state.hpp"
#include "shell/tray_menu.hpp"
#include "shell/unreadable_stores.hpp"
#include "utils/logger.hpp"
#include "state/window_manager.hpp"
#include "utils/elapsed.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;

using utils::logger::LogLevel;

// A stored value counts only when it is a JSON boolean.
bool stored_flag(const fw::Store& store, const std::string& key) {
    auto value = store.get(key);
    return value && value->is_boolean() && value->get<bool>();
}

// Settings that this start found damaged (now set aside) say nothing about start at login: the
// entry stays as the user left it.
void sync_autostart_with_settings(fw::AppHandle& app, bool settings_found_whole) {
    if (!settings_found_whole) return;
    auto store = commands::open_settings_store(app);
    if (!store) return;
    const bool saved = stored_flag(*store.value(), "launch_at_startup");

    auto& autostart = app.autostart();
    auto actual = autostart.is_enabled();
    if (!actual) {
        fw::log::warn(kAppTarget, "Failed to check autostart state: {}", actual.error());
        return;
    }
    if (actual.value() == saved) return;
    fw::log::info(kAppTarget, "Syncing autostart state: saved={}, actual={}", saved, actual.value());
    if (saved) {
        if (auto enabled = autostart.enable(); !enabled) {
            fw::log::warn(kAppTarget, "Failed to enable autostart: {}", enabled.error());
        }
    } else if (auto disabled = autostart.disable(); !disabled) {
        fw::log::warn(kAppTarget, "Failed to disable autostart: {}", disabled.error());
    }
}

enum class FirstWindow { Main, Onboarding };

// Settings that are there but cannot be read belong to a user who has been through the
// onboarding (the notification says why the defaults are in use).
FirstWindow first_window(const fw::AppHandle& app, const char*& line) {
    auto store = commands::open_settings_store(app);
    if (!store && store.code() == fw::StoreErrc::Unreadable) {
        line = "⚠️ Settings cannot be read - showing main Tavrin webview";
        return FirstWindow::Main;
    }
    line = "✅ Onboarding complete - showing main Tavrin webview";
    return store && stored_flag(*store.value(), "onboarding_completed") ? FirstWindow::Main : FirstWindow::Onboarding;
}

// Window requests that the framework refuses are dropped: the first window is a courtesy,
// never a reason to stop the start.
void show_first_window(fw::AppHandle& app) {
    const char* line = "";
    if (first_window(app, line) == FirstWindow::Main) {
        fw::log::info(kAppTarget, "{}", line);
        if (auto main_window = app.get_window("main")) {
            (void)main_window->show();
            (void)main_window->center();
        }
        return;
    }
    fw::log::info(kAppTarget, "👋 First launch - showing onboarding window");
    if (auto main_window = app.get_window("main")) (void)main_window->hide();
    if (auto dashboard = app.get_window("dashboard")) (void)dashboard->hide();
    auto onboarding = app.get_window("onboarding");
    if (!onboarding) {
        fw::log::warn(kAppTarget, "Onboarding window not found - this shouldn't happen");
        return;
    }
    (void)onboarding->show();
    (void)onboarding->center();
    (void)onboarding->set_focus();
    fw::log::info(kAppTarget, "Onboarding window shown");
}

// The first listing starts the capture library. Until the names source is registered the
// menu lists no microphone; from then on each build lists what the library sees.
void list_microphones_in_tray(fw::AppHandle& app) {
    auto capture = audio::capture_for(app);
    (void)commands::input_device_names_of(*capture);
    app.manage(std::make_shared<InputDeviceNames>(
        InputDeviceNames{[capture] { return commands::input_device_names_of(*capture); }}));
    if (auto rebuilt = commands::rebuild_tray_menu(app); !rebuilt) {
        fw::log::warn(kAppTarget, "Failed to refresh tray after the input devices were listed: {}", rebuilt.error());
    }
}

}  // namespace

fw::Status setup_app(fw::AppHandle& app, const std::string& version) {
    const auto start = std::chrono::steady_clock::now();
    fw::log::info(kAppTarget, "🚀 App setup START - version: {}", version);

    // The same filter as at start: the web views now start after set-up, and a shared folder's
    // file must not steer them (web inspector, proxies, data folders) from here either.
    if (auto loaded = fw::env::load_dotenv(is_own_variable)) {
        fw::log::info(kAppTarget, "📝 Loaded .env configuration file");
    } else {
        fw::log::debug(kAppTarget, "No .env file found or error loading: {} (this is OK in production)",
                       loaded.error());
    }

    utils::logger::log_operation_start("PANIC_HANDLER_SETUP");
    utils::logger::log_with_context(LogLevel::Debug, "Setting up panic handler", {{"component", "panic_handler"}});
    install_panic_hook();
    fw::log::info(kAppTarget, "✅ Panic handler configured");

    // Before the first store is opened: an unreadable file is told, not taken for a first launch.
    tell_unreadable_stores(app);
    // The start's first look at the settings: a damaged file is set aside here, and every later
    // reader finds the defaults of a new store, which saves.
    const bool settings_found_whole = commands::open_settings_store(app).ok();

    utils::logger::log_operation_start("LOG_CLEANUP");
    utils::logger::log_with_context(LogLevel::Debug, "Cleaning up old logs",
                                    {{"retention_days", std::to_string(kLogRetentionDays)}});
    app.spawn("log_cleanup_task", [app] { log_cleanup_task(app); });
    app.spawn("startup_checks_task", [app] { startup_checks_task(app); });

    auto app_state = state::AppState::create();
    if (!app.manage(app_state)) app_state = app.try_state<state::AppState>();
    // The updater downloads through the same client as every other service call.
    app.manage<fw::plugins::UpdateHttp>(std::make_shared<services::UpdateHttpClient>(app_state->http_client));
    app.manage(std::make_shared<services::ActionStateManager>());
    app.manage(std::make_shared<commands::AuthState>());
    // Before the credential load, whose result the menu shows.
    app.manage(std::make_shared<commands::TrayMenuRebuilder>(commands::TrayMenuRebuilder{update_tray_menu}));
    app.manage(std::make_shared<commands::TrayMenuSource>(commands::TrayMenuSource{kMainTrayId, build_tray_menu}));

    app.spawn("load_stored_credentials", [app]() mutable { commands::load_stored_credentials(app); });

    // No window "main" exists yet: the window steps below hand the manager its windows.
    app_state->set_window_manager(WindowManager(app));

    app.spawn("old_log_cleanup_task", [app] { old_log_cleanup_task(app); });

    fw::startup::mark("state registered");
    app.manage(audio::make_recorder_state(app));
    commands::follow_capture_failures(app);
    commands::follow_input_devices(app);

    // Whatever the credential load has filled in by now; a later load rebuilds the menu.
    const bool signed_in = commands::read_initial_credentials(app);
    auto menu = build_tray_menu(app, signed_in);
    if (!menu) return menu.failure();
    fw::startup::mark("tray menu built");

    if (auto tray = create_tray_icon(app, std::move(menu.value())); !tray) return tray;
    fw::startup::mark("tray icon made");
    // Starting the capture library takes hundreds of milliseconds; the loop must not wait for
    // it to put up the tray and deliver the hotkeys.
    app.spawn("list_microphones_in_tray", [app]() mutable { list_microphones_in_tray(app); });
    // A load that ended after the read above found no icon to refresh: the menu is built again.
    if (commands::read_initial_credentials(app) != signed_in) {
        if (auto rebuilt = update_tray_menu(app); !rebuilt) {
            fw::log::warn(kAppTarget, commands::kTrayRefreshAfterTokensFailed, rebuilt.error());
        }
    }

    register_startup_hotkeys(app);
    fw::startup::mark("hotkeys registered");

    if (auto windows = create_startup_windows(app); !windows) return windows;
    fw::startup::mark("windows made");

    sync_autostart_with_settings(app, settings_found_whole);
    show_first_window(app);

    utils::logger::log_performance("APP_SETUP_COMPLETE", utils::elapsed_ms(start));
    fw::log::info(kAppTarget, "🎉 App setup COMPLETED - Total time: {}ms", utils::elapsed_ms(start));
    return {};
}

}  // namespace tavrin
