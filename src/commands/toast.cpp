#include "commands/toast.hpp"

#include <optional>

#include "commands/dictation_steps.hpp"
#include "framework/json.hpp"
#include "framework/log.hpp"
#include "state/app_state.hpp"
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
    const std::uint64_t dictation = commands::current_dictation(app);
    return app.spawn("hide_toast_after_delay", [app, duration_ms, dictation] {
        fw::this_task::sleep(app.runtime(), std::chrono::milliseconds(duration_ms));
        // A recording started meanwhile may show a toast of its own; that one is not ours.
        if (commands::current_dictation(app) != dictation) return;
        hide_window_if_present(app, kToastWindowLabel);
    });
}

fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app) {
    // A transcription's reset belongs to its own dictation, even when a newer one has started.
    const std::uint64_t dictation = commands::dictation_of_this_step(app);
    return app.spawn("pill_reset_after_delay", [app, dictation] {
        fw::this_task::sleep(app.runtime(), kPillResetDelay);
        auto app_state = app.try_state<state::AppState>();
        if (!app_state) {
            state::transition_state(app, RecordingState::Idle);
            hide_window_if_present(app, "pill");
            return;
        }
        // Checked under the lock a start takes: a new recording's flow and pill are left alone.
        auto steps = commands::lock_dictation_steps(*app_state);
        if (commands::current_dictation(app) != dictation) {
            fw::log::debug(kWindowCommandsTarget, "Pill reset skipped: a new recording has started");
            return;
        }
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
