#include "commands/toast.hpp"

#include <optional>

#include "framework/json.hpp"
#include "framework/log.hpp"
#include "state/unified_state.hpp"

namespace tavrin {
namespace {

void show_toast_payload(const fw::AppHandle& app, const std::string& kind, const fw::Json& payload,
                        std::uint64_t duration_ms) {
    // A kind the framework refuses as an event name is simply not heard.
    (void)app.emit(kind, payload);
    auto window = app.get_window(kToastWindowLabel);
    if (!window) return;
    (void)window->show();
    (void)hide_toast_after_delay(app, duration_ms);
}

void hide_window_if_present(const fw::AppHandle& app, const char* label) {
    if (auto window = app.get_window(label)) (void)window->hide();
}

}  // namespace

void show_toast(const fw::AppHandle& app, const std::string& kind, std::uint64_t duration_ms) {
    show_toast_payload(app, kind, fw::Json(nullptr), duration_ms);
}

void show_toast_with_message(const fw::AppHandle& app, const std::string& kind, const std::string& message,
                             std::uint64_t duration_ms) {
    show_toast_payload(app, kind, fw::Json(message), duration_ms);
}

fw::TaskHandle hide_toast_after_delay(const fw::AppHandle& app, std::uint64_t duration_ms) {
    return app.spawn("hide_toast_after_delay", [app, duration_ms] {
        fw::this_task::sleep(app.runtime(), std::chrono::milliseconds(duration_ms));
        hide_window_if_present(app, kToastWindowLabel);
    });
}

fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app) {
    return app.spawn("pill_reset_after_delay", [app] {
        fw::this_task::sleep(app.runtime(), kPillResetDelay);
        // A refusal (a new recording started meanwhile) is logged by the state machine; the
        // pill is hidden all the same.
        state::transition_state(app, RecordingState::Idle);
        hide_window_if_present(app, "pill");
    });
}

fw::Status hide_toast_window(const fw::AppHandle& app) {
    auto window = app.get_window(kToastWindowLabel);
    if (!window) return {};
    if (auto hidden = window->hide(); !hidden) return hidden;
    fw::log::debug(kWindowCommandsTarget, "Toast window hidden by frontend request");
    return {};
}

}  // namespace tavrin
