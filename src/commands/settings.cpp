/*
 * Converts the user's settings record between three shapes: the JSON a page sends, the JSON a page
 * receives, and the key-by-key "settings" store. It also brings the running program in line after
 * a save. A page's record enters through settings_argument and settings_from_json, which pick the
 * object or the positional-array reader; both feed one FieldReader through read_fields, so the
 * field rules and the first-refusal-wins order are shared. save_settings snapshots the keys it is
 * about to write, writes and saves them, and puts the snapshot back on failure. Only after a
 * successful save does it update the recording-mode cell, the push-to-talk shortcut, the cached
 * recording config and the tray. Writers hold SettingsWriteGuard across the whole
 * read-modify-write.
 */
#include "commands/settings.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "commands/key_normalizer.hpp"
#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/store.hpp"
#include "state/app_state.hpp"
#include "commands/tray_refresh.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kLogTarget = kSettingsCommandsTarget;
constexpr const char* kAudioLogTarget = kAudioCommandsTarget;
constexpr const char* kRecordName = "struct Settings";
// Matches the indices 0 to 11 used by read_fields; the array form accepts 11 or 12 elements
// because the last field, language, may be left out.
constexpr std::size_t kFieldCount = 12;

// ---- reading a page's record -------------------------------------------------------------

// How a refusal names the value it found.
std::string describe(const fw::Json& value) {
    // A string is shown through dump(), so it keeps its quotes and escapes: the text abc is named
    // as string "abc".
    switch (value.type()) {
        case fw::Json::value_t::null: return "null";
        case fw::Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case fw::Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case fw::Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case fw::Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case fw::Json::value_t::string: return fmt::format("string {}", value.dump());
        case fw::Json::value_t::array: return "sequence";
        case fw::Json::value_t::object: return "map";
        default: return "unsupported value";
    }
}

// A whole number from 0 to 2^32 - 1; fractions, negatives and larger numbers are refused.
std::optional<std::uint32_t> as_u32(const fw::Json& value) {
    // Floating-point values fail both tests and reach the final nullopt, so 3.0 is refused as well
    // as 3.5; unsigned 4294967296 and integer -1 are also refused.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

std::optional<PillPosition> as_position(const fw::Json& value) {
    // Any numeric element type is accepted and converted to double, so [1, 2.5] gives {1.0, 2.5};
    // three elements, a string element or a null element make it none.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
        return std::nullopt;
    }
    return PillPosition{value[0].get<double>(), value[1].get<double>()};
}

// Reads the fields one by one from wherever the form keeps them (`lookup` answers null for a
// field the form does not hold); the first refusal is kept and the later fields are skipped.
class FieldReader {
public:
    using Lookup = std::function<const fw::Json*(std::size_t index, const char* key)>;
    // The lookup receives both the index and the key; the object form ignores the index and the
    // array form ignores the key.
    explicit FieldReader(Lookup lookup) : lookup_(std::move(lookup)) {}

    // Once an earlier field has failed, required answers null, so out keeps the record's default
    // and no second error is recorded.
    void text(std::size_t index, const char* key, std::string& out) {
        if (const auto* found = required(index, key)) {
            if (found->is_string())
                out = found->get<std::string>();
            else
                refuse(key, *found, "a string");
        }
    }
    void flag(std::size_t index, const char* key, bool& out) {
        if (const auto* found = required(index, key)) {
            if (found->is_boolean())
                out = found->get<bool>();
            else
                refuse(key, *found, "a boolean");
        }
    }
    void optional_text(std::size_t index, const char* key, std::optional<std::string>& out) {
        if (const auto* found = optional(index, key)) {
            if (found->is_string())
                out = found->get<std::string>();
            else
                refuse(key, *found, "a string");
        }
    }
    // out is assigned before the check, so a refused value leaves it none; the refusal still stops
    // the read.
    void optional_days(std::size_t index, const char* key, std::optional<std::uint32_t>& out) {
        if (const auto* found = optional(index, key)) {
            out = as_u32(*found);
            if (!out) refuse(key, *found, "a whole number from 0 to 4294967295");
        }
    }
    void optional_position(std::size_t index, const char* key, std::optional<PillPosition>& out) {
        if (const auto* found = optional(index, key)) {
            out = as_position(*found);
            if (!out) refuse(key, *found, "an array of two numbers");
        }
    }
    // Missing keeps "en"; a present value must be a string, null included.
    void language(std::size_t index, const char* key, std::string& out) {
        if (error_) return;
        if (const auto* found = lookup_(index, key)) {
            if (found->is_string())
                out = found->get<std::string>();
            else
                refuse(key, *found, "a string");
        }
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    // In the array form every index from 0 to 10 exists because the length is checked first, so
    // this "missing field" text arises only in the object form.
    const fw::Json* required(std::size_t index, const char* key) {
        if (error_) return nullptr;
        const auto* found = lookup_(index, key);
        if (!found) error_ = fmt::format("missing field `{}`", key);
        return found;
    }
    // Missing and null both mean none.
    const fw::Json* optional(std::size_t index, const char* key) {
        if (error_) return nullptr;
        const auto* found = lookup_(index, key);
        // A null answer is returned as nullptr just like an absent one, so a null optional field
        // leaves out unset with no error.
        return found && !found->is_null() ? found : nullptr;
    }
    // Only reached while error_ is empty, because required and optional stop at the first error.
    // An example message is: invalid type for `theme`: integer `5`, expected a string.
    void refuse(const char* key, const fw::Json& found, const char* expected) {
        error_ = fmt::format("invalid type for `{}`: {}, expected {}", key, describe(found), expected);
    }

    Lookup lookup_;
    std::optional<std::string> error_;
};

// Fields are read in record order, and the first refusal is the one reported: if both hotkey and
// theme have the wrong type, only hotkey is named.
fw::Result<Settings> read_fields(FieldReader& reader) {
    Settings s;
    reader.text(0, "hotkey", s.hotkey);
    reader.text(1, "theme", s.theme);
    reader.optional_days(2, "transcription_cleanup_days", s.transcription_cleanup_days);
    reader.optional_position(3, "pill_position", s.pill_position);
    reader.flag(4, "launch_at_startup", s.launch_at_startup);
    reader.flag(5, "onboarding_completed", s.onboarding_completed);
    reader.flag(6, "check_updates_automatically", s.check_updates_automatically);
    reader.optional_text(7, "selected_microphone", s.selected_microphone);
    reader.text(8, "recording_mode", s.recording_mode);
    reader.flag(9, "use_different_ptt_key", s.use_different_ptt_key);
    reader.optional_text(10, "ptt_hotkey", s.ptt_hotkey);
    reader.language(11, "language", s.language);
    if (reader.error()) return fw::err(*reader.error());
    return s;
}

// The required keys of the object form, in the order a refusal names the first one missing.
constexpr std::array<const char*, 7> kRequiredKeys{
    "hotkey",
    "theme",
    "launch_at_startup",
    "onboarding_completed",
    "check_updates_automatically",
    "recording_mode",
    "use_different_ptt_key",
};

// All seven required keys are checked for presence before any type is checked. For example,
// {"hotkey": 5} is refused with "missing field `theme`", not with a type error on hotkey.
fw::Result<Settings> read_object(const fw::Json& object) {
    for (const char* key : kRequiredKeys) {
        if (!object.contains(key)) return fw::err(fmt::format("missing field `{}`", key));
    }
    // The lambda captures object by reference; it is only called inside read_fields below, while
    // object is still alive.
    FieldReader reader([&object](std::size_t, const char* key) -> const fw::Json* {
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    });
    return read_fields(reader);
}

fw::Result<Settings> read_array(const fw::Json& array) {
    // A length of 10 or 13 is refused with the message: invalid length 10, expected struct
    // Settings with 12 elements.
    if (array.size() < kFieldCount - 1 || array.size() > kFieldCount) {
        return fw::err(
            fmt::format("invalid length {}, expected {} with {} elements", array.size(), kRecordName, kFieldCount));
    }
    // The bounds check is what makes index 11 absent for an 11-element array, instead of reading
    // past the end.
    FieldReader reader([&array](std::size_t index, const char*) -> const fw::Json* {
        return index < array.size() ? &array[index] : nullptr;
    });
    return read_fields(reader);
}

// ---- the store's JSON values ----------------------------------------------------------------

fw::Json coordinate_json(double value) { return std::isfinite(value) ? fw::Json(value) : fw::Json(nullptr); }

// A NaN or infinite coordinate becomes null, for example [null, 40.0]. as_position refuses that
// array, so the stored position reads back as none.
fw::Json position_json(const PillPosition& position) {
    return fw::Json::array({coordinate_json(position.x), coordinate_json(position.y)});
}

template <class T>
fw::Json optional_json(const std::optional<T>& value) {
    return value ? fw::Json(*value) : fw::Json(nullptr);
}

std::optional<fw::Json> stored(const fw::Store& store, const char* key) { return store.get(key); }

// A present but ill-typed value falls back the same way a missing one does: theme stored as 3
// reads as "system".
std::string stored_text_or(const fw::Store& store, const char* key, const char* fallback) {
    auto value = stored(store, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::optional<std::string> stored_optional_text(const fw::Store& store, const char* key) {
    auto value = stored(store, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

bool stored_flag_or(const fw::Store& store, const char* key, bool fallback) {
    auto value = stored(store, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// A non-negative whole number; a larger one keeps its low 32 bits.
std::optional<std::uint32_t> stored_days(const fw::Store& store) {
    auto value = stored(store, "transcription_cleanup_days");
    if (!value) return std::nullopt;
    // The unsigned value is narrowed by the cast, so a stored 4294967296 reads as 0. Negative and
    // floating-point values give none.
    if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// ---- what a save brings in line -------------------------------------------------------------

void apply_recording_mode(state::AppState& app_state, RecordingMode mode) {
    // If the lock cannot be taken, the running mode silently keeps its old value; the save itself
    // has already succeeded.
    auto cell = app_state.active_recording_mode->lock();
    if (!cell) return;
    *cell.value() = mode;
    fw::log::info(kLogTarget, "Recording mode updated to: {}", recording_mode_log_name(mode));
}

void drop_separate_ptt_key(fw::AppHandle& app, state::AppState& app_state) {
    auto cell = app_state.push_to_talk_hotkey->lock();
    if (!cell) return;
    auto& held = *cell.value();
    // The unregister result is ignored, and the cell is cleared either way.
    if (held) (void)app.global_shortcuts().unregister(*held);
    held.reset();
}

void register_separate_ptt_key(fw::AppHandle& app, state::AppState& app_state, const std::string& ptt_hotkey) {
    // An unparseable key text returns before anything changes, so the earlier registration and the
    // cell stay as they were.
    auto parsed = app.global_shortcuts().parse(normalize_hotkey(ptt_hotkey));
    if (!parsed) return;
    const fw::Shortcut shortcut = parsed.value();

    // Each lock on the cell is taken in its own short scope and released before register_shortcut
    // is called.
    if (auto cell = app_state.push_to_talk_hotkey->lock()) {
        auto& held = *cell.value();
        if (held) (void)app.global_shortcuts().unregister(*held);
    }

    if (auto registered = app.global_shortcuts().register_shortcut(shortcut); !registered) {
        fw::log::error(kLogTarget, "Failed to register PTT shortcut: {}", registered.error());
        // The old shortcut has already been unregistered at this point, so the cell is cleared
        // rather than left naming a key that is no longer registered.
        if (auto cell = app_state.push_to_talk_hotkey->lock()) cell.value()->reset();
        return;
    }
    if (auto cell = app_state.push_to_talk_hotkey->lock()) *cell.value() = shortcut;
    fw::log::info(kLogTarget, "PTT shortcut updated to: {}", fw::log::outside_text(ptt_hotkey));
}

void apply_ptt_key(fw::AppHandle& app, state::AppState& app_state, const Settings& settings, RecordingMode mode) {
    // A separate push-to-talk key is kept only for push-to-talk mode with use_different_ptt_key
    // set; every other combination drops it.
    if (mode == RecordingMode::PushToTalk && settings.use_different_ptt_key) {
        // Without a key text the earlier registration stays as it is.
        if (settings.ptt_hotkey) register_separate_ptt_key(app, app_state, *settings.ptt_hotkey);
        return;
    }
    drop_separate_ptt_key(app, app_state);
}

void invalidate_recording_config(state::AppState& app_state) {
    // Clears the cached recording config so that nothing keeps using a config built before this
    // change.
    app_state.recording_config_cache->write([](auto& cached) { cached.reset(); });
    fw::log::debug(kAudioLogTarget, "Recording config cache invalidated due to settings change");
}

}  // namespace

fw::Json settings_to_json(const Settings& s) {
    // Always writes all 12 keys, including language; an absent optional value becomes null rather
    // than being left out.
    fw::Json out = fw::Json::object();
    out["hotkey"] = s.hotkey;
    out["theme"] = s.theme;
    out["transcription_cleanup_days"] = optional_json(s.transcription_cleanup_days);
    out["pill_position"] = s.pill_position ? position_json(*s.pill_position) : fw::Json(nullptr);
    out["launch_at_startup"] = s.launch_at_startup;
    out["onboarding_completed"] = s.onboarding_completed;
    out["check_updates_automatically"] = s.check_updates_automatically;
    out["selected_microphone"] = optional_json(s.selected_microphone);
    out["recording_mode"] = s.recording_mode;
    out["use_different_ptt_key"] = s.use_different_ptt_key;
    out["ptt_hotkey"] = optional_json(s.ptt_hotkey);
    out["language"] = s.language;
    return out;
}

fw::Result<Settings> settings_from_json(const fw::Json& value) {
    // Anything other than an object or array is refused; a bare string "x" gives: invalid type:
    // string "x", expected struct Settings.
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return fw::err(fmt::format("invalid type: {}, expected {}", describe(value), kRecordName));
}

fw::Result<Settings> settings_argument(const fw::Invoke& call) {
    auto raw = fw::args::required_value(call, "settings");
    // A missing argument passes the framework's own failure through unchanged; only a refused
    // record is wrapped by error_text.
    if (!raw) return raw.failure();
    auto settings = settings_from_json(raw.value());
    if (!settings) return fw::err(fw::args::error_text(call, "settings", settings.error()));
    return settings;
}

// Never fails, because each key falls back to the same default as the Settings struct. An
// ill-formed pill_position reads as none through as_position.
Settings read_settings_from_store(const fw::Store& store) {
    Settings s;
    s.hotkey = stored_text_or(store, "hotkey", kDefaultHotkey);
    s.theme = stored_text_or(store, "theme", "system");
    s.transcription_cleanup_days = stored_days(store);
    if (auto position = stored(store, "pill_position")) s.pill_position = as_position(*position);
    s.launch_at_startup = stored_flag_or(store, "launch_at_startup", false);
    s.onboarding_completed = stored_flag_or(store, "onboarding_completed", false);
    s.check_updates_automatically = stored_flag_or(store, "check_updates_automatically", true);
    s.selected_microphone = stored_selected_microphone(store);
    s.recording_mode = stored_recording_mode_text(store);
    s.use_different_ptt_key = stored_flag_or(store, "use_different_ptt_key", false);
    s.ptt_hotkey = stored_optional_text(store, "ptt_hotkey");
    // language is never stored, since write_settings_to_store skips it, so it is always "en" here.
    s.language = "en";
    return s;
}

std::string stored_recording_mode_text(const fw::Store& store) {
    return stored_text_or(store, "recording_mode", "toggle");
}

std::optional<std::string> stored_selected_microphone(const fw::Store& store) {
    return stored_optional_text(store, "selected_microphone");
}

namespace {

// The keys write_settings_to_store sets, and what they held before: what a failed save puts
// back. The store's other keys (a newer version's, or the user's own) are never copied for it,
// so a long text kept under one is held once.
constexpr std::array<const char*, 11> kWrittenKeys{
    "hotkey",      "theme",          "transcription_cleanup_days", "launch_at_startup",
    "onboarding_completed", "check_updates_automatically", "selected_microphone", "recording_mode",
    "use_different_ptt_key", "ptt_hotkey", "pill_position",
};
using WrittenValues = std::array<std::optional<fw::Json>, kWrittenKeys.size()>;

// Absent keys are recorded as nullopt so that put_back can remove them again rather than leave the
// newly written values in place.
WrittenValues written_values(const fw::Store& store) {
    WrittenValues values;
    for (std::size_t i = 0; i < kWrittenKeys.size(); ++i) values[i] = store.get(kWrittenKeys[i]);
    return values;
}

// Restores presence as well as value: a key that was absent before the write is removed, and one
// that was present gets its old JSON back.
void put_back(fw::Store& store, const WrittenValues& values) {
    for (std::size_t i = 0; i < kWrittenKeys.size(); ++i) {
        if (values[i])
            store.set(kWrittenKeys[i], *values[i]);
        else
            (void)store.remove(kWrittenKeys[i]);
    }
}

}  // namespace

// This writes to memory only, and language is not written. transcription_cleanup_days and
// selected_microphone are stored as null when none, while a none ptt_hotkey or pill_position
// leaves the earlier stored value.
void write_settings_to_store(fw::Store& store, const Settings& s) {
    store.set("hotkey", s.hotkey);
    store.set("theme", s.theme);
    store.set("transcription_cleanup_days", optional_json(s.transcription_cleanup_days));
    store.set("launch_at_startup", s.launch_at_startup);
    store.set("onboarding_completed", s.onboarding_completed);
    store.set("check_updates_automatically", s.check_updates_automatically);
    store.set("selected_microphone", optional_json(s.selected_microphone));
    store.set("recording_mode", s.recording_mode);
    store.set("use_different_ptt_key", s.use_different_ptt_key);
    if (s.ptt_hotkey) store.set("ptt_hotkey", *s.ptt_hotkey);
    if (s.pill_position) store.set("pill_position", position_json(*s.pill_position));
}

fw::Result<std::shared_ptr<fw::Store>> open_settings_store(const fw::AppHandle& app) {
    // The policy is set again before every open, so a damaged file fails the open instead of being
    // replaced.
    app.stores().set_policy(kSettingsStoreName, fw::DamagedFilePolicy::FailToOpen);
    return app.stores().open(kSettingsStoreName);
}

// With no AppState or no mutex, the guard holds nothing and lock_ stays unlocked, so it never
// blocks.
SettingsWriteGuard::SettingsWriteGuard(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !app_state->settings_writes) return;
    // The shared_ptr is copied into the guard so the mutex stays alive for as long as lock_ holds
    // it.
    mutex_ = app_state->settings_writes;
    lock_ = std::unique_lock(*mutex_);
}

// The emit result is discarded, so a failed notification does not fail the command that changed
// the store.
void announce_settings_changed(const fw::AppHandle& app) { (void)app.emit(kSettingsChangedEvent, nullptr); }

fw::Result<Settings> get_settings(fw::AppHandle& app) {
    // Reads without the write guard; a damaged file gives an error here rather than default
    // settings.
    auto store = open_settings_store(app);
    if (!store) return store.failure();
    return read_settings_from_store(*store.value());
}

fw::Status save_settings(fw::AppHandle& app, const Settings& settings) {
    // The guard is held across the whole save below, from the snapshot through the tray rebuild.
    SettingsWriteGuard guard(app);
    return save_settings(app, settings, guard);
}

fw::Status save_settings(fw::AppHandle& app, const Settings& settings, const SettingsWriteGuard&) {
    auto opened = open_settings_store(app);
    if (!opened) return opened.failure();
    auto& store = *opened.value();

    // Read before the write, so the tray is rebuilt later only when the mode text actually
    // changes.
    const std::string previous_mode = stored_recording_mode_text(store);
    const WrittenValues previous = written_values(store);
    write_settings_to_store(store, settings);
    // On failure the in-memory store is put back and the error returned before any running state
    // is touched.
    if (auto saved = store.save(); !saved) {
        // Nothing was saved, so nothing changed: the store, the tray and the running mode
        // all keep the settings the file still holds.
        put_back(store, previous);
        return saved;
    }

    auto app_state = app.state<state::AppState>();
    // A missing AppState is reported as a failure, even though the file has already been saved at
    // this point.
    if (!app_state) return app_state.failure();
    auto& cells = *app_state.value();

    // The mode is converted once and used both for the mode cell and for the push-to-talk
    // decision.
    const RecordingMode mode = recording_mode_from_text(settings.recording_mode);
    apply_recording_mode(cells, mode);
    apply_ptt_key(app, cells, settings, mode);
    invalidate_recording_config(cells);

    if (settings.recording_mode != previous_mode) {
        // A failed tray rebuild is only logged; the save still reports success.
        if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) {
            fw::log::warn(kLogTarget, "Failed to update tray menu after mode change: {}", rebuilt.error());
        }
    }
    return {};
}

}  // namespace tavrin::commands
