/*
 * Routes each global-shortcut event to the dictation decider. It reads the recording mode and the
 * two stored hotkeys from AppState, each under its own lock, and then makes at most one decider
 * call. In push-to-talk mode, either hotkey gives a push-to-talk key event. Otherwise the
 * recording hotkey gives a toggle key event. Any other shortcut is tested as an Escape press.
 * Presses and releases both reach the key calls; only an Escape press counts.
 */
#include "shell/hotkey_handler.hpp"

#include <optional>

#include "commands/dictation_steps.hpp"
#include "framework/log.hpp"
#include "state/app_state.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;
constexpr const char* kEscapeAccelerator = "Escape";

const char* state_text(fw::ShortcutState key_state) {
    return key_state == fw::ShortcutState::Pressed ? "Pressed" : "Released";
}

// A poisoned cell matches nothing.
bool matches(fw::Guarded<std::optional<fw::Shortcut>>& cell, const fw::Shortcut& shortcut) {
    auto stored = cell.lock();
    // An empty cell, where no hotkey was stored, also matches nothing, so that hotkey's flag stays
    // false.
    return stored && stored.value()->has_value() && **stored.value() == shortcut;
}

// A poisoned mode cell reads as toggle mode.
bool push_to_talk_mode(state::AppState& app_state) {
    auto mode = app_state.active_recording_mode->lock();
    return mode && *mode.value() == state::RecordingMode::PushToTalk;
}

bool is_escape_press(const fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState key_state) {
    fw::log::debug(kAppTarget, "Non-recording shortcut triggered: {}", shortcut.to_string());
    // Escape is parsed again on every call. If the parse fails, no event is ever read as Escape.
    auto escape = app.global_shortcuts().parse(kEscapeAccelerator);
    if (!escape) {
        fw::log::error(kAppTarget, "Failed to parse Escape shortcut: {}", escape.error());
        return false;
    }
    fw::log::debug(kAppTarget, "Comparing shortcuts - received: {}, escape: {}", shortcut.to_string(),
                   escape.value().to_string());
    if (shortcut != escape.value()) return false;

    fw::log::info(kAppTarget, "ESC key detected in global handler");
    // A release of Escape stops here, so one physical press gives one escape_pressed call.
    if (key_state != fw::ShortcutState::Pressed) {
        fw::log::debug(kAppTarget, "Ignoring ESC event since it is not a key press: {}", state_text(key_state));
        return false;
    }
    return true;
}

}  // namespace

// Tells which key the event is; what it means for the dictation is the dictation's to decide.
void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState key_state) {
    fw::log::debug(kAppTarget, "Global shortcut triggered: {} - State: {}", shortcut.to_string(),
                   state_text(key_state));
    auto app_state = app.try_state<state::AppState>();
    // Before set-up has stored the state there is nothing a key could act on.
    if (!app_state) return;

    const bool push_to_talk = push_to_talk_mode(*app_state);
    const bool is_recording_hotkey = matches(*app_state->recording_hotkey, shortcut);
    const bool is_push_to_talk_hotkey = matches(*app_state->push_to_talk_hotkey, shortcut);
    // The release matters too: in push-to-talk mode the decider gets recording_key(PushToTalk,
    // false) when the key is let go.
    const bool pressed = key_state == fw::ShortcutState::Pressed;

    // This test comes first, so in push-to-talk mode the recording hotkey also acts as the
    // push-to-talk key. For example, a press of it gives recording_key(PushToTalk, true).
    if (push_to_talk && (is_recording_hotkey || is_push_to_talk_hotkey)) {
        commands::decider_of(app, *app_state).recording_key(dictation::HotkeyMode::PushToTalk, pressed);
    } else if (is_recording_hotkey) {
        commands::decider_of(app, *app_state).recording_key(dictation::HotkeyMode::Toggle, pressed);
    } else if (!is_push_to_talk_hotkey && is_escape_press(app, shortcut, key_state)) {
        commands::decider_of(app, *app_state).escape_pressed();
    }
}

}  // namespace tavrin
