#include "commands/shortcut.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "commands/key_normalizer.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/store.hpp"
#include "framework/text.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kLogTarget = kSettingsCommandsTarget;
constexpr const char* kHotkeyKey = "hotkey";

bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return text.find(part) != std::string::npos; });
}

std::optional<fw::Shortcut> current_recording_hotkey(state::AppState& app_state) {
    auto cell = app_state.recording_hotkey->lock();
    if (!cell) return std::nullopt;
    return *cell.value();
}

// A refused new hotkey must not cost the user the old one: it is registered again, so the
// cell still names a hotkey that works.
void restore_old_hotkey(fw::GlobalShortcuts& shortcuts, const std::optional<fw::Shortcut>& old, bool released) {
    if (!old || !released) return;
    if (auto restored = shortcuts.register_shortcut(*old); !restored) {
        fw::log::error(kLogTarget, "Failed to restore previous shortcut {}: {}", old->to_string(), restored.error());
        return;
    }
    fw::log::info(kLogTarget, "Restored previous shortcut: {}", old->to_string());
}

void set_recording_hotkey_cell(state::AppState& app_state, const std::optional<fw::Shortcut>& hotkey) {
    if (auto cell = app_state.recording_hotkey->lock(); cell) {
        *cell.value() = hotkey;
        fw::log::debug(kLogTarget, "Updated recording shortcut state");
    } else {
        fw::log::error(kLogTarget, "Failed to acquire recording shortcut lock: {}", cell.error());
        fw::log::warn(kLogTarget, "Continuing despite lock failure");
    }
}

// Sets `hotkey` and saves; a failed save puts the earlier value back in memory too, so no
// later save of another key writes a hotkey that is not registered.
fw::Status store_hotkey_text(const fw::AppHandle& app, fw::Store& store, const std::string& text) {
    SettingsWriteGuard writing(app);
    const std::optional<fw::Json> previous = store.get(kHotkeyKey);
    store.set(kHotkeyKey, text);
    auto saved = store.save();
    if (!saved) {
        if (previous)
            store.set(kHotkeyKey, *previous);
        else
            (void)store.remove(kHotkeyKey);
    }
    return saved;
}

}  // namespace

std::string classify_registration_error(const std::string& error) {
    const std::string lowered = fw::ascii_lower(error);
    if (contains_any(lowered, {"already registered", "conflict", "in use"})) {
        return "Hotkey is already in use by another application. Please choose a different combination.";
    }
    if (contains_any(lowered, {"parse", "invalid"})) {
        return "Invalid hotkey combination. Please use a valid key combination.";
    }
    return "Failed to register hotkey: " + error;
}

fw::Status set_global_shortcut(fw::AppHandle& app, const std::string& shortcut) {
    fw::log::info(kLogTarget, "Updating global shortcut to: {}", fw::log::outside_text(shortcut));

    if (shortcut.empty() || shortcut.size() > kMaxShortcutBytes) {
        fw::log::error(kLogTarget, "Invalid shortcut format: empty or too long");
        return fw::err("Invalid shortcut format");
    }
    if (auto valid = validate_hotkey(shortcut); !valid) {
        fw::log::error(kLogTarget, "Invalid key combination '{}': {}", fw::log::outside_text(shortcut), valid.error());
        return fw::err("Invalid key combination: " + valid.error());
    }
    const std::string normalized = normalize_hotkey(shortcut);
    fw::log::debug(kLogTarget, "Normalized shortcut: {} -> {}", fw::log::outside_text(shortcut),
                   fw::log::outside_text(normalized));

    auto& shortcuts = app.global_shortcuts();
    auto parsed = shortcuts.parse(normalized);
    if (!parsed) {
        fw::log::error(kLogTarget, "Failed to parse normalized shortcut '{}': {}", normalized, parsed.error());
        return fw::err("Invalid shortcut format");
    }
    const fw::Shortcut new_hotkey = parsed.value();

    auto found = app.state<state::AppState>();
    if (!found) return found.failure();
    auto& app_state = *found.value();

    // One change at a time (see AppState::shortcut_changes).
    std::lock_guard change(*app_state.shortcut_changes);

    // Opened before anything changes: a hotkey that could not be kept must not be the live one.
    auto store = open_settings_store(app);
    if (!store) {
        fw::log::error(kLogTarget, "Failed to get settings store: {}", store.error());
        return fw::err("Failed to access settings store");
    }

    fw::log::debug(kLogTarget, "Unregistering current recording shortcut if exists");
    // Copied out: the lock is never held across a plug-in call.
    const std::optional<fw::Shortcut> old_hotkey = current_recording_hotkey(app_state);
    bool released = false;
    if (old_hotkey) {
        fw::log::debug(kLogTarget, "Unregistering old shortcut: {}", old_hotkey->to_string());
        if (auto unregistered = shortcuts.unregister(*old_hotkey); unregistered) {
            released = true;
        } else {
            fw::log::warn(kLogTarget, "Failed to unregister old shortcut: {}. Continuing anyway.",
                          unregistered.error());
        }
    }

    fw::log::debug(kLogTarget, "Registering new shortcut: {}", normalized);
    if (auto registered = shortcuts.register_shortcut(new_hotkey); !registered) {
        fw::log::error(kLogTarget, "Failed to register hotkey '{}': {}", normalized, registered.error());
        restore_old_hotkey(shortcuts, old_hotkey, released);
        return fw::err(classify_registration_error(registered.error()));
    }
    fw::log::info(kLogTarget, "Successfully registered hotkey: {}", normalized);
    set_recording_hotkey_cell(app_state, new_hotkey);

    if (auto saved = store_hotkey_text(app, *store.value(), shortcut); !saved) {
        fw::log::error(kLogTarget, "Failed to save settings: {}", saved.error());
        // The next start registers what the file holds, so the old hotkey stays the live one
        // now too, and the page that reloads the record shows the hotkey that works.
        fw::log::warn(kLogTarget, "Shortcut not saved, keeping the previous one");
        (void)shortcuts.unregister(new_hotkey);
        restore_old_hotkey(shortcuts, old_hotkey, released);
        set_recording_hotkey_cell(app_state, old_hotkey);
        return fw::err(kHotkeyNotSavedError);
    }
    // The start's failure no longer holds; a reloaded dashboard must not warn about it.
    if (auto failure = app_state.hotkey_registration_failure->lock(); failure) failure.value()->reset();

    fw::log::info(kLogTarget, "Successfully updated global shortcut to: {}", fw::log::outside_text(shortcut));
    announce_settings_changed(app);
    return {};
}

}  // namespace tavrin::commands
