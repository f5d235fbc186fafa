/*
 * Moves the application between the setup wizard and the full app, recording the step as the
 * onboarding_completed flag in the settings store. complete_onboarding stores the flag as true,
 * closes the wizard and rebuilds the tray menu through the shell's TrayMenuSource, passing whether
 * the stored credentials are complete. It then shows the main window and spawns the delayed
 * welcome notification. show_onboarding_window stores the flag as false, then shows the existing
 * wizard or builds a new one from recreated_onboarding_window.
 */
#include "commands/onboarding.hpp"

#include <optional>

#include "commands/auth.hpp"
#include "commands/notification.hpp"
#include "commands/settings.hpp"
#include "commands/tray_refresh.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/navigation_gates.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kCompletedKey = "onboarding_completed";

// The inner scope releases the write guard before the change is announced; a failed open or save
// returns early, so nothing is announced then.
fw::Status store_completed_flag(const fw::AppHandle& app, bool completed) {
    {
        SettingsWriteGuard guard(app);
        auto store = open_settings_store(app);
        if (!store) return fw::err("Failed to open settings store: " + store.error());
        store.value()->set(kCompletedKey, completed);
        if (auto saved = store.value()->save(); !saved) return fw::err("Failed to save settings: " + saved.error());
    }
    announce_settings_changed(app);
    return {};
}

// False when AuthState is not managed or the stored credentials are incomplete; the answer becomes
// signed_in for the tray menu.
bool credentials_complete(const fw::AppHandle& app) {
    auto auth = app.try_state<AuthState>();
    return auth && auth->read_credentials().is_complete();
}

// A missing build function or an absent tray counts as success with a warning; only a build or
// set_menu failure yields an error, prefixed with its constant.
fw::Status rebuild_tray_menu(const fw::AppHandle& app, const TrayMenuSource& tray, bool signed_in) {
    if (!tray.build || !app.tray().exists(tray.tray_id)) {
        fw::log::warn(kOnboardingTarget, "[ONBOARDING] Tray not found, skipping menu update");
        return {};
    }
    auto menu = tray.build(app, signed_in);
    if (!menu) return fw::err(kBuildTrayMenuFailed + menu.error());
    if (auto set = app.tray().set_menu(tray.tray_id, menu.value()); !set)
        return fw::err(kSetTrayMenuFailed + set.error());
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Tray menu updated");
    return {};
}

// Each request is a courtesy: a window that will not centre or focus is still shown.
void show_centre_focus(const fw::Window& window) {
    (void)window.show();
    (void)window.center();
    (void)window.set_focus();
}

// The window is made visible and centred at creation, so its creator only has to request focus
// afterwards.
fw::WindowOptions recreated_onboarding_window() {
    fw::WindowOptions options;
    options.label = kOnboardingWindowLabel;
    options.url = fw::WebviewUrl::app("onboarding.html");
    options.title = kOnboardingWindowTitle;
    options.width = 800;
    options.height = 600;
    options.resizable = false;
    options.visible = true;
    options.center = true;
    // The same gate and link handling as the declared window it replaces.
    options.on_navigation = local_window_may_navigate;
    options.open_externally = local_window_opens_externally;
    return options;
}

}  // namespace

fw::Status complete_onboarding(const fw::AppHandle& app, const TrayMenuSource& tray_menu) {
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Completing onboarding...");
    // A store failure returns before anything else, so the wizard stays open and the user is not
    // moved on.
    if (auto stored = store_completed_flag(app, true); !stored) return stored;
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Settings saved, onboarding_completed = true");

    // The close result is ignored, and a wizard that is already gone is skipped without a log
    // line.
    if (auto onboarding = app.get_window(kOnboardingWindowLabel)) {
        (void)onboarding->close();
        fw::log::info(kOnboardingTarget, "[ONBOARDING] Onboarding window closed");
    }

    fw::log::info(kOnboardingTarget, "[ONBOARDING] Initializing full app...");
    const bool signed_in = credentials_complete(app);
    fw::log::info(kOnboardingTarget, "[ONBOARDING] MCP credentials available: {}", signed_in);
    // The wizard is already closed: a menu that cannot be rebuilt must not cost the user the
    // main window, so the error waits until the rest is done.
    fw::Status tray = rebuild_tray_menu(app, tray_menu, signed_in);
    if (!tray) fw::log::warn(kOnboardingTarget, "[ONBOARDING] {}", tray.error());

    if (auto main = app.get_window("main")) {
        show_centre_focus(*main);
        fw::log::info(kOnboardingTarget, "[ONBOARDING] Main window shown");
    } else {
        fw::log::warn(kOnboardingTarget, "[ONBOARDING] Main window not found");
    }

    // The task holds its own copy of the handle, so the 1.5 s wait runs off this call; it is
    // started even when the tray failed.
    app.spawn("send_welcome_notification", [app] { send_welcome_notification(app); });
    if (!tray) return tray;
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Full app initialized, onboarding complete!");
    return {};
}

void send_welcome_notification(const fw::AppHandle& app) {
    // The wait goes through the application runtime rather than blocking on a bare thread sleep.
    fw::this_task::sleep(app.runtime(), kWelcomeNotificationDelay);
    if (auto sent = send_notification(app, kWelcomeTitle, kWelcomeBody); !sent) {
        fw::log::warn(kOnboardingTarget, "[ONBOARDING] Failed to send welcome notification: {}", sent.error());
        return;
    }
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Welcome notification sent");
}

fw::Status show_onboarding_window(const fw::AppHandle& app) {
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Showing onboarding window for reset...");
    (void)store_completed_flag(app, false);

    // An existing wizard is reused; a new one is built only when none carries the onboarding
    // label.
    if (auto onboarding = app.get_window(kOnboardingWindowLabel)) {
        show_centre_focus(*onboarding);
        fw::log::info(kOnboardingTarget, "[ONBOARDING] Onboarding window shown");
        return {};
    }
    auto created = app.create_window(recreated_onboarding_window());
    if (!created) return fw::err("Failed to create onboarding window: " + created.error());
    (void)created.value().set_focus();
    fw::log::info(kOnboardingTarget, "[ONBOARDING] Onboarding window created and shown");
    return {};
}

}  // namespace tavrin::commands
