#pragma once
// Moving between the setup wizard and the full application: completing onboarding (store
// flag, tray, main window, a welcome notification) and showing the wizard again.
#include <chrono>
#include <functional>
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"

namespace tavrin::commands {

inline constexpr const char* kOnboardingTarget = "tavrin_app_lib::commands::onboarding";
inline constexpr const char* kOnboardingWindowLabel = "onboarding";
inline constexpr const char* kOnboardingWindowTitle = "Tavrin Setup";
inline constexpr std::chrono::milliseconds kWelcomeNotificationDelay{1500};
inline constexpr const char* kWelcomeTitle = "Tavrin is ready!";
inline constexpr const char* kWelcomeBody = "You'll receive notifications here.";

// Where the tray's menu comes from: the desktop shell hands it in, as it owns the tray.
// Managed state, registered by set-up: the shell owns the tray menu.
struct TrayMenuSource {
    std::string tray_id;
    std::function<fw::Result<fw::Menu>(const fw::AppHandle& app, bool signed_in)> build;
};

// Records the completion, closes the wizard, rebuilds the tray menu, shows the main window
// and starts the welcome notification. A store failure ends it before anything else; a tray
// failure is reported only after the main window is shown and the welcome is on its way, so
// the user is never left without a window.
fw::Status complete_onboarding(const fw::AppHandle& app, const TrayMenuSource& tray);
// Waits 1.5 s, then sends the welcome notification; a failure is only logged.
void send_welcome_notification(const fw::AppHandle& app);
// Clears the completion flag (a store failure is ignored) and shows, centres and focuses the
// wizard, creating it anew when it is gone.
fw::Status show_onboarding_window(const fw::AppHandle& app);

}  // namespace tavrin::commands
