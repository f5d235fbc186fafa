/*
 * After the dashboard says its listeners are ready, sends it again the hotkey registration failure
 * that AppState keeps, if there is one. A missing AppState, no kept failure or no dashboard window
 * each end quietly with success.
 */
#include "commands/dashboard_ready.hpp"

#include <optional>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/log.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kLogTarget = "tavrin_app_lib::commands::dashboard_ready";

}  // namespace

fw::Status dashboard_ready(fw::AppHandle& app) {
    auto found = app.try_state<state::AppState>();
    // Before set-up there is nothing kept to send, so this is not an error.
    if (!found) return {};
    // Copied out: no lock is held across the emit.
    std::optional<fw::Json> failure;
    // A failure to take the lock is treated the same as having no kept failure.
    if (auto kept = found->hotkey_registration_failure->lock(); kept) failure = *kept.value();
    if (!failure) return {};
    auto dashboard = app.get_window(kDashboardWindowLabel);
    // Without a dashboard window nothing is sent; the kept failure stays for a later call.
    if (!dashboard) return {};
    fw::log::info(kLogTarget, "Telling the dashboard again that the hotkey could not be registered");
    // Sent to the dashboard window only, and the emit's status is returned to the page.
    return dashboard->emit(kHotkeyRegistrationFailedEvent, *failure);
}

}  // namespace tavrin::commands
