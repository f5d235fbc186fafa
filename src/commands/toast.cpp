#include "commands/toast.hpp"

#include <optional>

#include "commands/dictation_steps.hpp"
#include "framework/json.hpp"
#include "framework/log.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"

namespace tavrin {
namespace {

void hide_window_if_present(const fw::AppHandle& app, const char* label) {
    if (auto window = app.get_window(label)) (void)window->hide();
}

fw::TaskHandle hide_toast_later(const fw::AppHandle& app, std::uint64_t duration_ms, std::uint64_t shown_for) {
    return app.spawn("hide_toast_after_delay", [app, duration_ms, shown_for] {
        fw::this_task::sleep(app.runtime(), std::chrono::milliseconds(duration_ms));
        if (!toast_hide_allowed(app, shown_for)) return;
        hide_window_if_present(app, kToastWindowLabel);
    });
}

void show_toast_payload(const fw::AppHandle& app, const std::string& kind, const fw::Json& payload,
                        std::uint64_t duration_ms) {
    // A kind the framework refuses as an event name is simply not heard.
    (void)app.emit(kind, payload);
    auto window = app.get_window(kToastWindowLabel);
    if (!window) return;
    const std::uint64_t shown_for = note_toast_shown(app);
    (void)window->show();
    (void)hide_toast_later(app, duration_ms, shown_for);
}

}  // namespace

void show_toast(const fw::AppHandle& app, const std::string& kind, std::uint64_t duration_ms) {
    show_toast_payload(app, kind, fw::Json(nullptr), duration_ms);
}

void show_toast_with_message(const fw::AppHandle& app, const std::string& kind, const std::string& message,
                             std::uint64_t duration_ms) {
    show_toast_payload(app, kind, fw::Json(message), duration_ms);
}

std::uint64_t note_toast_shown(const fw::AppHandle& app) {
    auto dictations = commands::dictations_of(app);
    return dictations ? dictations->note_toast_shown() : 0;
}

bool toast_hide_allowed(const fw::AppHandle& app, std::uint64_t shown_for) {
    auto dictations = commands::dictations_of(app);
    return !dictations || dictations->toast_hide_allowed(shown_for);
}

fw::TaskHandle hide_toast_after_delay(const fw::AppHandle& app, std::uint64_t duration_ms) {
    auto dictations = commands::dictations_of(app);
    return hide_toast_later(app, duration_ms, dictations ? dictations->latest() : 0);
}

fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app, dictation::Session session) {
    return app.spawn("pill_reset_after_delay", [app, session = std::move(session)] {
        fw::this_task::sleep(app.runtime(), kPillResetDelay);
        auto dictations = commands::dictations_of(app);
        if (!dictations) {
            state::transition_state(app, RecordingState::Idle);
            hide_window_if_present(app, "pill");
            return;
        }
        // Decided under the lock a start takes: a live newer dictation's flow and pill are left alone.
        auto held = dictations->lock();
        auto live = dictations->live(held);
        if (live && live != session) {
            fw::log::debug(kWindowCommandsTarget, "Pill reset skipped: a new recording has started");
            return;
        }
        // The flow is this dictation's own, or nobody's when no dictation ran.
        if (live || !session) state::transition_state(app, RecordingState::Idle);
        hide_window_if_present(app, "pill");
        if (live) dictations->end(held, *live);
    });
}

fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app) {
    dictation::Session live;
    if (auto dictations = commands::dictations_of(app)) live = dictations->live(dictations->lock());
    return pill_reset_after_delay(app, std::move(live));
}

fw::Status hide_toast_window(const fw::AppHandle& app) {
    auto window = app.get_window(kToastWindowLabel);
    if (!window) return {};
    if (auto hidden = window->hide(); !hidden) return hidden;
    fw::log::debug(kWindowCommandsTarget, "Toast window hidden by frontend request");
    return {};
}

}  // namespace tavrin
