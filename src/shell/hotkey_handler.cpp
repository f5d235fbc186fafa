#include "shell/hotkey_handler.hpp"

#include <optional>
#include <utility>

#include "framework/json.hpp"
#include "framework/log.hpp"
#include "shell/hotkey_tasks.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "dictation/state_machine.hpp"
#include "commands/toast.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;
constexpr const char* kEscapeAccelerator = "Escape";
constexpr const char* kEscFirstPressEvent = "esc-first-press";
constexpr const char* kEscFirstPressText = "Press ESC again to cancel";

const char* state_text(fw::ShortcutState key_state) {
    return key_state == fw::ShortcutState::Pressed ? "Pressed" : "Released";
}

// A poisoned cell matches nothing.
bool matches(fw::Guarded<std::optional<fw::Shortcut>>& cell, const fw::Shortcut& shortcut) {
    auto stored = cell.lock();
    return stored && stored.value()->has_value() && **stored.value() == shortcut;
}

// A poisoned mode cell reads as toggle mode.
bool push_to_talk_mode(state::AppState& app_state) {
    auto mode = app_state.active_recording_mode->lock();
    return mode && *mode.value() == state::RecordingMode::PushToTalk;
}

void spawn_task(const fw::AppHandle& app, const char* name, void (*task)(fw::AppHandle)) {
    (void)app.spawn(name, [app, task] { task(app); });
}

// The dictation decides each key event against its flow and the start in flight; the handler
// logs the decision and spawns the task it names.
void handle_push_to_talk(const fw::AppHandle& app, state::AppState& app_state, fw::ShortcutState key_state) {
    using dictation::KeyDecision;
    if (key_state == fw::ShortcutState::Pressed) {
        fw::log::info(kAppTarget, "PTT: Key pressed");
        switch (app_state.dictations->start_press().decision) {
            case KeyDecision::StartInFlight: fw::log::debug(kAppTarget, "PTT: A start is already in progress"); return;
            case KeyDecision::Start:
                fw::log::info(kAppTarget, "PTT: Starting recording");
                spawn_task(app, "hotkey_ptt_start", hotkey_ptt_start);
                return;
            default: return;
        }
    }
    fw::log::info(kAppTarget, "PTT: Key released");
    switch (app_state.dictations->stop_press().decision) {
        case KeyDecision::StopRemembered:
        case KeyDecision::StopAlreadyRemembered:
            fw::log::info(kAppTarget, "PTT: Stopping recording once it has started");
            return;
        case KeyDecision::Stop:
            fw::log::info(kAppTarget, "PTT: Stopping recording");
            spawn_task(app, "hotkey_ptt_stop", hotkey_ptt_stop);
            return;
        default: return;
    }
}

void handle_toggle(const fw::AppHandle& app, state::AppState& app_state) {
    using dictation::KeyDecision;
    const auto decided = app_state.dictations->toggle_press();
    switch (decided.decision) {
        case KeyDecision::StopRemembered:
            fw::log::info(kAppTarget, "Toggle: Stopping recording once it has started");
            return;
        case KeyDecision::StopAlreadyRemembered:
            fw::log::debug(kAppTarget, "Toggle: Ignoring hotkey, a stop is already asked for");
            return;
        case KeyDecision::Stop:
            fw::log::info(kAppTarget, "Toggle: Stopping recording via hotkey");
            spawn_task(app, "hotkey_toggle_stop", hotkey_toggle_stop);
            return;
        case KeyDecision::Start:
            fw::log::info(kAppTarget, "Toggle: Starting recording via hotkey");
            spawn_task(app, "hotkey_toggle_start", hotkey_toggle_start);
            return;
        case KeyDecision::StartInFlight:
        case KeyDecision::Ignored: fw::log::debug(kAppTarget, "Toggle: Ignoring hotkey in state {}", log_name(decided.flow)); return;
    }
}

void second_escape_press(const fw::AppHandle& app, state::AppState& app_state, RecordingState flow) {
    const bool action = flow == RecordingState::ExecutingAction;
    if (action) {
        fw::log::info(kAppTarget, "Second ESC press detected, cancelling voice action");
    } else {
        fw::log::info(kAppTarget, "Second ESC press detected, cancelling recording");
    }
    // During an action the toast stays: it tells the user that the action was cancelled.
    if (auto toast = app.get_window(kToastWindowLabel)) (void)(action ? toast->show() : toast->hide());
    app_state.dictations->forget_first_escape();
    if (action) {
        spawn_task(app, "hotkey_esc_cancel_action", hotkey_esc_cancel_action);
    } else {
        spawn_task(app, "hotkey_esc_cancel", hotkey_esc_cancel);
    }
}

void first_escape_press(const fw::AppHandle& app, state::AppState& app_state, RecordingState flow) {
    fw::log::info(kAppTarget, "First ESC press detected during recording");
    app_state.dictations->note_first_escape();
    (void)app.emit(kEscFirstPressEvent, fw::Json(kEscFirstPressText));
    if (auto toast = app.get_window(kToastWindowLabel)) {
        const std::uint64_t shown_for = note_toast_shown(app);
        (void)toast->show();
        fw::log::info(kAppTarget, "Toast window shown for ESC feedback");
        // The toast of a running action stays up until the action's own reset.
        if (flow != RecordingState::ExecutingAction) {
            (void)app.spawn("toast_auto_hide_task", [app, shown_for] { toast_auto_hide_task(app, shown_for); });
        }
    } else {
        fw::log::warn(kAppTarget, "Toast window not found");
    }
    fw::TaskHandle timeout = app.spawn("esc_timeout_task", [app] { esc_timeout_task(app); });
    if (app_state.dictations->keep_escape_timeout(std::move(timeout))) {
        fw::log::debug(kAppTarget, "Aborted previous ESC timeout handle");
    }
}

void handle_other_shortcut(const fw::AppHandle& app, state::AppState& app_state, const fw::Shortcut& shortcut,
                           fw::ShortcutState key_state) {
    fw::log::debug(kAppTarget, "Non-recording shortcut triggered: {}", shortcut.to_string());
    auto escape = app.global_shortcuts().parse(kEscapeAccelerator);
    if (!escape) {
        fw::log::error(kAppTarget, "Failed to parse Escape shortcut: {}", escape.error());
        return;
    }
    fw::log::debug(kAppTarget, "Comparing shortcuts - received: {}, escape: {}", shortcut.to_string(),
                   escape.value().to_string());
    if (shortcut != escape.value()) return;

    fw::log::info(kAppTarget, "ESC key detected in global handler");
    if (key_state != fw::ShortcutState::Pressed) {
        fw::log::debug(kAppTarget, "Ignoring ESC event since it is not a key press: {}", state_text(key_state));
        return;
    }
    const RecordingState flow = state::get_recording_state(app_state);
    fw::log::debug(kAppTarget, "Current recording state: {}", log_name(flow));
    // Escape stays the cancel key while a voice action runs: a double press cancels the action.
    if (flow != RecordingState::Recording && flow != RecordingState::Transcribing &&
        flow != RecordingState::ExecutingAction) {
        return;
    }

    if (app_state.dictations->first_escape_seen()) {
        second_escape_press(app, app_state, flow);
    } else {
        first_escape_press(app, app_state, flow);
    }
}

}  // namespace

void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState key_state) {
    fw::log::debug(kAppTarget, "Global shortcut triggered: {} - State: {}", shortcut.to_string(),
                   state_text(key_state));
    auto app_state = app.try_state<state::AppState>();
    // Before set-up has stored the state there is nothing a key could act on.
    if (!app_state) return;

    const bool push_to_talk = push_to_talk_mode(*app_state);
    const bool is_recording_hotkey = matches(*app_state->recording_hotkey, shortcut);
    const bool is_push_to_talk_hotkey = matches(*app_state->push_to_talk_hotkey, shortcut);

    if (push_to_talk && (is_recording_hotkey || is_push_to_talk_hotkey)) {
        handle_push_to_talk(app, *app_state, key_state);
    } else if (is_recording_hotkey) {
        if (key_state == fw::ShortcutState::Pressed) handle_toggle(app, *app_state);
    } else if (!is_push_to_talk_hotkey) {
        handle_other_shortcut(app, *app_state, shortcut, key_state);
    }
}

}  // namespace tavrin
