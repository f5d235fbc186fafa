/*
 * Registers the global hotkeys at start from the settings store. The recording hotkey and the mode
 * settings are read separately, each opening the store and falling back to defaults. The recording
 * mode and the parsed recording hotkey are then written into AppState's guarded cells, where the
 * shortcut handler reads them. The recording hotkey is registered next. A separate push-to-talk
 * key follows only in push-to-talk mode with that option on. A refusal or exception when
 * registering the recording hotkey never stops the start: it is logged, kept in AppState and
 * emitted to the dashboard.
 */
#include "shell/startup_hotkeys.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/key_normalizer.hpp"
#include "commands/settings.hpp"
#include "framework/json.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/panic.hpp"
#include "framework/store.hpp"
#include "state/app_state.hpp"
#include "utils/logger.hpp"
#include "utils/elapsed.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;
constexpr const char* kRefusedSuggestion =
    "Please choose a different hotkey in settings or close conflicting applications";
constexpr const char* kPanicSuggestion =
    "The hotkey system encountered an error. Please restart the app or try a different hotkey.";

using commands::kDefaultHotkey;
using utils::logger::LogLevel;

// These defaults stand when the store cannot be opened or a key is absent or of another type:
// toggle mode, no separate push-to-talk key.
struct ModeSettings {
    std::string mode_text = "toggle";
    bool use_different_ptt_key = false;
    std::optional<std::string> ptt_hotkey;
};

// Only a JSON string counts; a number or boolean under the key reads as absent.
std::optional<std::string> stored_text(const fw::Store& store, const std::string& key) {
    auto value = store.get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string read_recording_hotkey(const fw::AppHandle& app) {
    auto store = commands::open_settings_store(app);
    // A store that cannot be opened is logged as a failed operation, while a missing or non-string
    // "hotkey" below is only an info line; both give kDefaultHotkey.
    if (!store) {
        const std::string failure = "Failed to load settings store: " + store.error();
        utils::logger::log_operation_failed("SETTINGS_LOAD", failure);
        utils::logger::log_with_context(LogLevel::Debug, "Settings load failed",
                                        {{"component", "settings"}, {"fallback", kDefaultHotkey}});
        return kDefaultHotkey;
    }
    if (auto hotkey = stored_text(*store.value(), "hotkey")) return *hotkey;
    fw::log::info(kAppTarget, "🎹 No hotkey configured, using default");
    return kDefaultHotkey;
}

ModeSettings read_mode_settings(const fw::AppHandle& app) {
    ModeSettings settings;
    auto store = commands::open_settings_store(app);
    if (!store) {
        fw::log::info(kAppTarget, "Using default recording mode settings");
        return settings;
    }
    const fw::Store& opened = *store.value();
    // The text is kept as stored; recording_mode_from_text turns it into a mode later.
    if (auto mode = stored_text(opened, "recording_mode")) settings.mode_text = *mode;
    if (auto flag = opened.get("use_different_ptt_key"); flag && flag->is_boolean()) {
        settings.use_different_ptt_key = flag->get<bool>();
    }
    // Read whatever the flag says; it is used only when use_different_ptt_key is true and the mode
    // is push-to-talk.
    settings.ptt_hotkey = stored_text(opened, "ptt_hotkey");
    return settings;
}

// A poisoned cell keeps what it held.
template <class T>
bool write_cell(fw::Guarded<T>& cell, T value) {
    auto held = cell.lock();
    // The false return lets register_startup_hotkeys skip the "Recording mode set" line when
    // nothing was written.
    if (!held) return false;
    *held.value() = std::move(value);
    return true;
}

// Kept as well: the hidden dashboard has usually not started listening yet.
void tell_dashboard(const fw::AppHandle& app, const std::string& hotkey, const std::string& error,
                    const char* suggestion) {
    // The payload has three fields, hotkey, error and suggestion, and is the same one that is
    // stored and emitted.
    fw::Json payload = fw::Json::object();
    payload["hotkey"] = hotkey;
    payload["error"] = error;
    payload["suggestion"] = suggestion;
    if (auto app_state = app.try_state<state::AppState>()) {
        write_cell(*app_state->hotkey_registration_failure, std::optional<fw::Json>(payload));
    }
    // Without a dashboard window the failure is only kept in AppState, or only logged when
    // AppState is absent too.
    auto dashboard = app.get_window(commands::kDashboardWindowLabel);
    if (!dashboard) return;
    (void)dashboard->emit(kHotkeyRegistrationFailedEvent, payload);
}

// Registers inside a guard: a panic is reported to the hook and comes back as its message.
struct GuardedRegistration {
    fw::Status status;
    std::optional<std::string> panic_message;
};

GuardedRegistration register_guarded(fw::GlobalShortcuts& shortcuts, const fw::Shortcut& hotkey) {
    // catch (...) takes any exception thrown by register_shortcut, reports it under the thread
    // name "main" and leaves the status default. Callers must therefore test panic_message before
    // status.
    try {
        return {shortcuts.register_shortcut(hotkey), std::nullopt};
    } catch (...) {
        auto info = fw::panic_info_from_current_exception("main");
        fw::report_panic(info);
        // A panic without a message gets this fixed text, so panic_message is set on every path
        // through the catch.
        return {fw::Status{}, info.message.value_or("Unknown panic during hotkey registration")};
    }
}

// The hotkey as tried: the stored text, or the default that stood in for a stored text that
// does not parse. The lines name it; the dashboard is told the text as read.
struct TriedHotkey {
    std::string text;
    std::string normalized;
    fw::Shortcut parsed;
};

void register_recording_hotkey(const fw::AppHandle& app, fw::GlobalShortcuts& shortcuts, const std::string& hotkey,
                               const TriedHotkey& tried) {
    // Log lines show the tried texts passed through outside_text, while the dashboard payload
    // carries the raw `hotkey`. Each of the three outcomes, panic, refusal and success, ends in
    // its own branch.
    const std::string shown = fw::log::outside_text(tried.text);
    const std::string normalized = fw::log::outside_text(tried.normalized);
    const fw::Shortcut& parsed = tried.parsed;
    // The timer covers only the registration call, and its time is logged only on success.
    const auto start = std::chrono::steady_clock::now();
    const GuardedRegistration outcome = register_guarded(shortcuts, parsed);

    if (outcome.panic_message) {
        const std::string& message = *outcome.panic_message;
        fw::log::error(kAppTarget, "💥 PANIC during hotkey registration: {}", message);
        fw::log::warn(kAppTarget, "⚠️  Continuing without global hotkey due to panic");
        tell_dashboard(app, hotkey, "Critical error: " + message, kPanicSuggestion);
        return;
    }
    // A refusal, for example a key already taken by another application, is stored and sent with
    // kRefusedSuggestion instead of the panic text.
    if (!outcome.status) {
        const std::string& refusal = outcome.status.error();
        utils::logger::log_operation_failed("HOTKEY_REGISTRATION", refusal);
        utils::logger::log_with_context(LogLevel::Debug, "Hotkey registration failed",
                                        {{"hotkey", shown},
                                         {"normalized", normalized},
                                         {"suggestion", "Try different hotkey or close conflicting apps"}});
        fw::log::error(kAppTarget, "❌ Failed to register global hotkey '{}': {}", shown, refusal);
        fw::log::warn(kAppTarget,
                      "⚠️  The app will continue without global hotkey support. Another application may be "
                      "using this shortcut.");
        tell_dashboard(app, hotkey, refusal, kRefusedSuggestion);
        return;
    }
    utils::logger::log_operation_complete("HOTKEY_REGISTRATION", utils::elapsed_ms(start));
    utils::logger::log_with_context(LogLevel::Debug, "Hotkey registered",
                                    {{"hotkey", shown}, {"normalized", normalized}});
    fw::log::info(kAppTarget, "✅ Successfully registered global hotkey: {}", shown);
}

// The parsed key is written to push_to_talk_hotkey before registering and cleared again if
// registration is refused. The handler then treats the recording hotkey alone as the push-to-talk
// key.
void register_separate_ptt_hotkey(fw::GlobalShortcuts& shortcuts, state::AppState* app_state,
                                  const std::string& ptt_hotkey) {
    const std::string shown = fw::log::outside_text(ptt_hotkey);
    fw::log::info(kAppTarget, "🎤 Registering separate PTT hotkey: {}", shown);
    auto parsed = shortcuts.parse(commands::normalize_hotkey(ptt_hotkey));
    // An unparsable key is dropped with a warning, and the cell keeps whatever it held.
    if (!parsed) {
        fw::log::warn(kAppTarget, "Invalid PTT hotkey format: {}", shown);
        return;
    }
    if (app_state) write_cell(*app_state->push_to_talk_hotkey, std::optional<fw::Shortcut>(parsed.value()));

    if (auto registered = shortcuts.register_shortcut(parsed.value()); !registered) {
        fw::log::error(kAppTarget, "❌ Failed to register PTT hotkey '{}': {}", shown, registered.error());
        fw::log::warn(kAppTarget, "⚠️  PTT will use primary hotkey instead");
        if (app_state) write_cell(*app_state->push_to_talk_hotkey, std::optional<fw::Shortcut>());
        return;
    }
    fw::log::info(kAppTarget, "✅ Successfully registered PTT hotkey: {}", shown);
}

}  // namespace

// Uses the app's own shortcut manager; the second overload takes any GlobalShortcuts the caller
// passes.
void register_startup_hotkeys(fw::AppHandle& app) { register_startup_hotkeys(app, app.global_shortcuts()); }

void register_startup_hotkeys(fw::AppHandle& app, fw::GlobalShortcuts& shortcuts) {
    utils::logger::log_operation_start("HOTKEY_SETUP");
    utils::logger::log_with_context(LogLevel::Debug, "Setting up hotkey", {{"default", kDefaultHotkey}});

    const std::string hotkey = read_recording_hotkey(app);
    fw::log::info(kAppTarget, "🎯 Loading hotkey: {}", fw::log::outside_text(hotkey));
    const ModeSettings mode = read_mode_settings(app);

    // AppState may be absent. Every cell write below is then skipped, but registration still runs.
    auto found = app.try_state<state::AppState>();
    state::AppState* app_state = found.get();

    const state::RecordingMode recording_mode = state::recording_mode_from_text(mode.mode_text);
    const bool push_to_talk = recording_mode == state::RecordingMode::PushToTalk;
    if (app_state && write_cell(*app_state->active_recording_mode, recording_mode)) {
        fw::log::info(kAppTarget, "Recording mode set to: {}", state::recording_mode_log_name(recording_mode));
    }

    // Example: a stored "hotkey" that fails to parse is replaced by kDefaultHotkey, which is
    // normalized and parsed in its place. tried_text then names the default, while `hotkey` keeps
    // the stored text for the dashboard.
    std::string tried_text = hotkey;
    std::string normalized = commands::normalize_hotkey(hotkey);
    auto parsed = shortcuts.parse(normalized);
    if (!parsed) {
        fw::log::warn(kAppTarget, "Invalid hotkey format '{}', using default", fw::log::outside_text(normalized));
        tried_text = kDefaultHotkey;
        normalized = commands::normalize_hotkey(kDefaultHotkey);
        parsed = shortcuts.parse(normalized);
    }
    const fw::Shortcut recording_hotkey = parsed.value();
    // Kept whatever the registration answers: the handler compares events with it.
    if (app_state) write_cell(*app_state->recording_hotkey, std::optional<fw::Shortcut>(recording_hotkey));

    register_recording_hotkey(app, shortcuts, hotkey, TriedHotkey{tried_text, normalized, recording_hotkey});

    // All three must hold: a stored push-to-talk key, the separate-key option on, and push-to-talk
    // mode.
    if (mode.ptt_hotkey && mode.use_different_ptt_key && push_to_talk) {
        register_separate_ptt_hotkey(shortcuts, app_state, *mode.ptt_hotkey);
    }
}

}  // namespace tavrin
