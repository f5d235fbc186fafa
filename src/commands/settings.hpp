#pragma once
// The user's settings record, its JSON forms for the pages, the key-by-key "settings" store
// rules, and the two commands that read and write the whole record.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "framework/result.hpp"
#include "state/recording_mode.hpp"
#include "state/window_manager.hpp"
#include "utils/log_targets.hpp"

namespace fw {
class AppHandle;
class Store;
struct Invoke;
}  // namespace fw

namespace tavrin::commands {

using tavrin::kSettingsStoreName;
inline constexpr const char* kDefaultHotkey = "CommandOrControl+Shift+Space";
// Sent application-wide whenever the native side changes the stored record: the pages hold a
// copy of it, and a save from an old copy would put back what was changed here.
inline constexpr const char* kSettingsChangedEvent = "settings-changed";

// The mode lives with the state that holds it; the record keeps its text.
using state::recording_mode_from_text;
using state::recording_mode_log_name;
using state::RecordingMode;

struct Settings {
    std::string hotkey = kDefaultHotkey;
    std::string theme = "system";
    std::optional<std::uint32_t> transcription_cleanup_days;
    std::optional<PillPosition> pill_position;
    bool launch_at_startup = false;
    bool onboarding_completed = false;
    bool check_updates_automatically = true;
    std::optional<std::string> selected_microphone;
    std::string recording_mode = "toggle";
    bool use_different_ptt_key = false;
    std::optional<std::string> ptt_hotkey;
    std::string language = "en";

    bool operator==(const Settings&) const = default;
};

// The object sent to the pages: the 12 keys in field order, none as null.
fw::Json settings_to_json(const Settings& settings);
// A record sent by a page, in object or array form; the error is the reason it was refused.
fw::Result<Settings> settings_from_json(const fw::Json& value);
// The "settings" argument of a command call, refused with the framework's argument error.
fw::Result<Settings> settings_argument(const fw::Invoke& call);

// Key-by-key reading of the store: a missing or ill-typed key takes its default.
Settings read_settings_from_store(const fw::Store& store);
// The stored mode text: the stored `recording_mode` when it is a string, else "toggle".
std::string stored_recording_mode_text(const fw::Store& store);
// The stored microphone name, none when the key is missing or not a string.
std::optional<std::string> stored_selected_microphone(const fw::Store& store);
// Sets every stored field but `language`; a none `ptt_hotkey` or `pill_position` keeps the
// stored value. Changes memory only; the store's save writes the file.
void write_settings_to_store(fw::Store& store, const Settings& settings);

// The store "settings"; a damaged file makes this fail and is never overwritten.
fw::Result<std::shared_ptr<fw::Store>> open_settings_store(const fw::AppHandle& app);

// Held by every read-modify-write writer of the "settings" store for its whole change, so
// two writers cannot interleave and the running program always matches the stored record.
class SettingsWriteGuard {
public:
    // The application's own guard; an application without AppState has no writer to wait for.
    explicit SettingsWriteGuard(const fw::AppHandle& app);
    SettingsWriteGuard(const SettingsWriteGuard&) = delete;
    SettingsWriteGuard& operator=(const SettingsWriteGuard&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
};

// Tells the pages to load the record again; a failed emit is dropped.
void announce_settings_changed(const fw::AppHandle& app);

fw::Result<Settings> get_settings(fw::AppHandle& app);
// Takes the write guard itself.
fw::Status save_settings(fw::AppHandle& app, const Settings& settings);
// For a caller that already holds the write guard across its own read and change.
fw::Status save_settings(fw::AppHandle& app, const Settings& settings, const SettingsWriteGuard& held);

}  // namespace tavrin::commands
