// The settings record: its JSON forms for the pages and the key-by-key store rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "commands/settings.hpp"
#include "framework/commands.hpp"
#include "framework/store.hpp"

namespace {

using fw::Json;
using tavrin::PillPosition;
using tavrin::commands::read_settings_from_store;
using tavrin::commands::recording_mode_from_text;
using tavrin::commands::RecordingMode;
using tavrin::commands::Settings;
using tavrin::commands::settings_from_json;
using tavrin::commands::settings_to_json;
using tavrin::commands::write_settings_to_store;
using ::testing::HasSubstr;

// Every field is set, most to a value unlike its default, so a reader that dropped or defaulted a
// field fails the equality checks against it. The language stays "en", the reader's default, so
// cases that remove or cut off the language still compare equal.
Settings sample() {
    Settings s;
    s.hotkey = "Alt+K";
    s.theme = "dark";
    s.transcription_cleanup_days = 30;
    // The x coordinate has a fraction and y is whole; the writer's output [100.5,200.0] shows both
    // are written as doubles.
    s.pill_position = PillPosition{100.5, 200};
    s.launch_at_startup = true;
    s.onboarding_completed = true;
    s.check_updates_automatically = false;
    s.selected_microphone = "USB Mic";
    s.recording_mode = "push_to_talk";
    s.use_different_ptt_key = true;
    s.ptt_hotkey = "Ctrl+F9";
    s.language = "en";
    return s;
}

// The object form a page sends, every key present.
Json page_object() { return settings_to_json(sample()); }

// Builds the positional form: the values alone, in the order the writer emits its keys. That makes
// twelve elements, with launch_at_startup at index 4 and language last.
Json page_array() {
    const Json object = page_object();
    Json array = Json::array();
    // items() walks the keys in insertion order, which the pinned dump shows is the field order;
    // every array position below depends on that.
    for (const auto& item : object.items()) array.push_back(item.value());
    return array;
}

// The entries are moved out of the JSON object, so callers pass an object, and the store starts
// holding exactly those keys and nothing else.
fw::Store memory_store(Json entries) {
    return fw::Store("settings", "/nonexistent/settings.json", std::move(entries.get_ref<Json::object_t&>()));
}

// Pins the exact JSON text of a default record: the key order, the default hotkey, theme and mode,
// and which optional fields are written as null instead of being left out.
TEST(SettingsRecord, DefaultsAreTheDocumentedOnes) {
    const Settings s;
    EXPECT_EQ(settings_to_json(s).dump(),
              R"({"hotkey":"CommandOrControl+Shift+Space","theme":"system","transcription_cleanup_days":null,)"
              R"("pill_position":null,"launch_at_startup":false,"onboarding_completed":false,)"
              R"("check_updates_automatically":true,"selected_microphone":null,"recording_mode":"toggle",)"
              R"("use_different_ptt_key":false,"ptt_hotkey":null,"language":"en"})");
}

TEST(SettingsRecord, WriterKeepsFieldOrderAndWritesNonFiniteCoordinatesAsNull) {
    Settings s = sample();
    EXPECT_EQ(settings_to_json(s).dump(),
              R"({"hotkey":"Alt+K","theme":"dark","transcription_cleanup_days":30,"pill_position":[100.5,200.0],)"
              R"("launch_at_startup":true,"onboarding_completed":true,"check_updates_automatically":false,)"
              R"("selected_microphone":"USB Mic","recording_mode":"push_to_talk","use_different_ptt_key":true,)"
              R"("ptt_hotkey":"Ctrl+F9","language":"en"})");
    // Infinity and NaN have no JSON form; each such coordinate is written as null, and the writer
    // does not fail.
    s.pill_position = PillPosition{std::numeric_limits<double>::infinity(), std::nan("")};
    EXPECT_EQ(settings_to_json(s)["pill_position"].dump(), "[null,null]");
}

// Only the exact lowercase text maps to PushToTalk. Other letter case, abbreviations, empty text,
// "toggle" and a trailing space all give Toggle.
TEST(SettingsRecord, ModeIsPushToTalkOnlyForTheExactText) {
    EXPECT_EQ(recording_mode_from_text("push_to_talk"), RecordingMode::PushToTalk);
    for (const char* text : {"Push_To_Talk", "PUSH_TO_TALK", "push", "ptt", "", "toggle", "push_to_talk "}) {
        EXPECT_EQ(recording_mode_from_text(text), RecordingMode::Toggle) << text;
    }
}

// Both forms must give back exactly sample(), so the writer and the reader round-trip every field
// through either shape.
TEST(SettingsRecord, ReadsBothFormsOfAFullRecord) {
    auto from_object = settings_from_json(page_object());
    ASSERT_TRUE(from_object.ok()) << from_object.error();
    EXPECT_EQ(from_object.value(), sample());
    auto from_array = settings_from_json(page_array());
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(from_array.value(), sample());
}

// One input the reader must accept, with a check on the record it yields.
struct Accepted {
    std::string name;
    Json value;
    std::function<void(const Settings&)> check;
};

TEST(SettingsRecord, AcceptsTheLenientCases) {
    // Starts from the full object and applies a single change, so each case differs from a valid
    // record in one way only.
    auto with = [](auto change) {
        Json object = page_object();
        change(object);
        return object;
    };
    // Shortens from the end only. Unlike the helper in the refusing test, it never pads.
    auto array_of = [](std::size_t n) {
        Json array = page_array();
        while (array.size() > n) array.erase(array.size() - 1);
        return array;
    };
    const std::vector<Accepted> cases = {
        {"optional keys missing", with([](Json& o) {
             // language is removed here and defaults to "en". It is left out of the null case
             // below because a null language is refused.
             for (const char* key :
                  {"transcription_cleanup_days", "pill_position", "selected_microphone", "ptt_hotkey", "language"}) {
                 o.erase(key);
             }
         }),
         [](const Settings& s) {
             EXPECT_FALSE(s.transcription_cleanup_days);
             EXPECT_FALSE(s.pill_position);
             EXPECT_FALSE(s.selected_microphone);
             EXPECT_FALSE(s.ptt_hotkey);
             EXPECT_EQ(s.language, "en");
         }},
        {"optional keys null", with([](Json& o) {
             for (const char* key :
                  {"transcription_cleanup_days", "pill_position", "selected_microphone", "ptt_hotkey"}) {
                 o[key] = nullptr;
             }
         }),
         [](const Settings& s) {
             EXPECT_FALSE(s.transcription_cleanup_days);
             EXPECT_FALSE(s.pill_position);
             EXPECT_FALSE(s.selected_microphone);
             EXPECT_FALSE(s.ptt_hotkey);
         }},
        {"extra key dropped", with([](Json& o) { o["zoom"] = 3; }), [](const Settings& s) { EXPECT_EQ(s, sample()); }},
        {"another language", with([](Json& o) { o["language"] = "de"; }),
         [](const Settings& s) { EXPECT_EQ(s.language, "de"); }},
        {"largest day count", with([](Json& o) { o["transcription_cleanup_days"] = 4294967295ULL; }),
         [](const Settings& s) { EXPECT_EQ(s.transcription_cleanup_days, 4294967295U); }},
        {"whole-number coordinates", with([](Json& o) {
             // Integer coordinates are accepted and read back as doubles.
             o["pill_position"] = Json::array({100, -5});
         }),
         [](const Settings& s) {
             EXPECT_EQ(s.pill_position, (PillPosition{100.0, -5.0}));
         }},
        {"any mode text", with([](Json& o) { o["recording_mode"] = "Push_To_Talk"; }),
         [](const Settings& s) { EXPECT_EQ(s.recording_mode, "Push_To_Talk"); }},
        {"array of eleven", array_of(11),
         [](const Settings& s) {
             // Eleven elements drop only the trailing language, which takes its default. The other
             // fields still come from their positions, as the hotkey shows.
             EXPECT_EQ(s.language, "en");
             EXPECT_EQ(s.hotkey, "Alt+K");
         }},
    };
    // The checks run inside shared lambdas, so the trace labels any failure with the case that
    // produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = settings_from_json(c.value);
        ASSERT_TRUE(read.ok()) << read.error();
        c.check(read.value());
    }
}

// One input the reader must refuse, with a piece of text its error must contain.
struct Refused {
    std::string name;
    Json value;
    std::string reason_part;
};

TEST(SettingsRecord, RefusesWithAReasonNamingTheProblem) {
    auto with = [](auto change) {
        Json object = page_object();
        change(object);
        return object;
    };
    // Cuts or pads to exactly n. The padding is "en", so a thirteen-element array is valid in
    // every element and is refused for its length alone.
    auto array_of = [](std::size_t n) {
        Json array = page_array();
        while (array.size() > n) array.erase(array.size() - 1);
        while (array.size() < n) array.push_back("en");
        return array;
    };
    const std::vector<Refused> cases = {
        {"a text", Json("settings"), "expected struct Settings"},
        {"null", Json(nullptr), "expected struct Settings"},
        {"no theme", with([](Json& o) { o.erase("theme"); }), "missing field `theme`"},
        {"first missing is named", with([](Json& o) {
             // Both keys are required. The error names launch_at_startup, which comes earlier in
             // the field order than use_different_ptt_key, so the reader reports the first missing
             // field.
             o.erase("use_different_ptt_key");
             o.erase("launch_at_startup");
         }),
         "missing field `launch_at_startup`"},
        {"bool as text", with([](Json& o) { o["launch_at_startup"] = "yes"; }), "`launch_at_startup`"},
        {"hotkey as number", with([](Json& o) { o["hotkey"] = 5; }), "`hotkey`"},
        {"language null", with([](Json& o) { o["language"] = nullptr; }), "`language`"},
        {"days too large", with([](Json& o) { o["transcription_cleanup_days"] = 4294967296ULL; }),
         "`transcription_cleanup_days`"},
        {"days fraction", with([](Json& o) { o["transcription_cleanup_days"] = 30.5; }),
         "`transcription_cleanup_days`"},
        {"days negative", with([](Json& o) { o["transcription_cleanup_days"] = -1; }), "`transcription_cleanup_days`"},
        {"position of one", with([](Json& o) { o["pill_position"] = Json::array({100}); }), "`pill_position`"},
        {"position of three", with([](Json& o) {
             // The position must have exactly two numbers; both one and three are refused.
             o["pill_position"] = Json::array({1, 2, 3});
         }),
         "`pill_position`"},
        {"position with text", with([](Json& o) {
             o["pill_position"] = Json::array({100, "200"});
         }),
         "`pill_position`"},
        {"microphone as bool", with([](Json& o) { o["selected_microphone"] = false; }), "`selected_microphone`"},
        {"array of ten", array_of(10), "invalid length 10, expected struct Settings with 12 elements"},
        {"array of thirteen", array_of(13), "invalid length 13"},
        {"array with a wrong element",
         [&] {
             // Index 4 is launch_at_startup. The string there is refused, and the error names the
             // field by its name rather than by its index.
             Json a = page_array();
             a[4] = "true";
             return a;
         }(),
         "`launch_at_startup`"},
    };
    // The reason is matched as a substring, so the wording around it may change without breaking
    // these cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = settings_from_json(c.value);
        ASSERT_FALSE(read.ok());
        EXPECT_THAT(read.error(), HasSubstr(c.reason_part));
    }
}

// settings_argument reads the "settings" key of a command call. The three calls cover a wrong
// value, an absent key and a valid record.
TEST(SettingsRecord, ArgumentErrorNamesTheArgumentAndTheCommand) {
    fw::Invoke call;
    call.command = "save_settings";
    call.args = Json::object({{"settings", Json("nope")}});
    auto refused = tavrin::commands::settings_argument(call);
    ASSERT_FALSE(refused.ok());
    // The prefix names both the argument key and the command, and the reader's own reason follows
    // it.
    EXPECT_THAT(refused.error(), HasSubstr("invalid args `settings` for command `save_settings`: "));
    EXPECT_THAT(refused.error(), HasSubstr("expected struct Settings"));

    call.args = Json::object();
    auto missing = tavrin::commands::settings_argument(call);
    ASSERT_FALSE(missing.ok());
    // An absent key gets its own message, which differs from the one for a wrong value.
    EXPECT_THAT(missing.error(), HasSubstr("missing required key settings"));

    call.args = Json::object({{"settings", page_object()}});
    auto accepted = tavrin::commands::settings_argument(call);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_EQ(accepted.value(), sample());
}

// One key stored alone, the value stored under it, and a check on what the store reader makes of
// it.
struct StoredKey {
    std::string key;
    Json stored;
    std::function<void(const Settings&)> check;
};

// Unlike settings_from_json, the store reader never refuses. Each key is read on its own; a
// missing or wrongly typed value takes that field's default and leaves the other fields alone.
TEST(SettingsRecord, StoreReaderTakesDefaultsForMissingAndIllTypedKeys) {
    // An empty hotkey string is kept, while a number gives the default. The count 4294967297 is
    // 2^32 + 1 and reads as 1, so a day count that is too large wraps modulo 2^32 and is not
    // refused. Negative, fractional and text counts give none. Booleans must be JSON booleans: 1,
    // 0 and "true" give the default. A stored "fr" still reads as "en", while any mode text is
    // kept as stored.
    const std::vector<StoredKey> cases = {
        {"hotkey", Json(""), [](const Settings& s) { EXPECT_EQ(s.hotkey, ""); }},
        {"hotkey", Json(7), [](const Settings& s) { EXPECT_EQ(s.hotkey, "CommandOrControl+Shift+Space"); }},
        {"theme", Json(nullptr), [](const Settings& s) { EXPECT_EQ(s.theme, "system"); }},
        {"transcription_cleanup_days", Json(30),
         [](const Settings& s) { EXPECT_EQ(s.transcription_cleanup_days, 30U); }},
        {"transcription_cleanup_days", Json(4294967297ULL),
         [](const Settings& s) { EXPECT_EQ(s.transcription_cleanup_days, 1U); }},
        {"transcription_cleanup_days", Json(-5), [](const Settings& s) { EXPECT_FALSE(s.transcription_cleanup_days); }},
        {"transcription_cleanup_days", Json(30.5),
         [](const Settings& s) { EXPECT_FALSE(s.transcription_cleanup_days); }},
        {"transcription_cleanup_days", Json("30"),
         [](const Settings& s) { EXPECT_FALSE(s.transcription_cleanup_days); }},
        {"pill_position", Json::array({100, 200}),
         [](const Settings& s) {
             // Whole-number coordinates come back as doubles. Positions of the wrong length, or
             // holding text, become none.
             EXPECT_EQ(s.pill_position, (PillPosition{100.0, 200.0}));
         }},
        {"pill_position", Json::array({100}), [](const Settings& s) { EXPECT_FALSE(s.pill_position); }},
        {"pill_position", Json::array({100, 200, 300}), [](const Settings& s) { EXPECT_FALSE(s.pill_position); }},
        {"pill_position", Json::array({100, "200"}), [](const Settings& s) { EXPECT_FALSE(s.pill_position); }},
        {"launch_at_startup", Json(true), [](const Settings& s) { EXPECT_TRUE(s.launch_at_startup); }},
        {"launch_at_startup", Json(1), [](const Settings& s) { EXPECT_FALSE(s.launch_at_startup); }},
        {"onboarding_completed", Json("true"), [](const Settings& s) { EXPECT_FALSE(s.onboarding_completed); }},
        {"check_updates_automatically", Json(0), [](const Settings& s) { EXPECT_TRUE(s.check_updates_automatically); }},
        {"check_updates_automatically", Json(false),
         [](const Settings& s) { EXPECT_FALSE(s.check_updates_automatically); }},
        {"selected_microphone", Json(nullptr), [](const Settings& s) { EXPECT_FALSE(s.selected_microphone); }},
        {"selected_microphone", Json("Mic"), [](const Settings& s) { EXPECT_EQ(s.selected_microphone, "Mic"); }},
        {"recording_mode", Json(3), [](const Settings& s) { EXPECT_EQ(s.recording_mode, "toggle"); }},
        {"recording_mode", Json("PTT"), [](const Settings& s) { EXPECT_EQ(s.recording_mode, "PTT"); }},
        {"use_different_ptt_key", Json("yes"), [](const Settings& s) { EXPECT_FALSE(s.use_different_ptt_key); }},
        {"ptt_hotkey", Json(false), [](const Settings& s) { EXPECT_FALSE(s.ptt_hotkey); }},
        {"ptt_hotkey", Json("Alt+P"), [](const Settings& s) { EXPECT_EQ(s.ptt_hotkey, "Alt+P"); }},
        {"language", Json("fr"), [](const Settings& s) { EXPECT_EQ(s.language, "en"); }},
    };
    // Each case gets a fresh store holding only its one key, so every other field must come out at
    // its default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.stored.dump());
        auto store = memory_store(Json::object({{c.key, c.stored}}));
        c.check(read_settings_from_store(store));
    }
    // With no keys at all, the result is exactly a default-constructed record.
    auto empty = memory_store(Json::object());
    EXPECT_EQ(read_settings_from_store(empty), Settings{});
}

TEST(SettingsRecord, StoreWriterKeepsEarlierKeyAndPositionButNullsTheOthers) {
    auto store = memory_store(Json::object({{"ptt_hotkey", "Alt+P"},
                                            {"pill_position", Json::array({1, 2})},
                                            {"selected_microphone", "Old"},
                                            {"transcription_cleanup_days", 7},
                                            {"language", "en"}}));
    Settings s;  // every optional none
    // A none ptt_hotkey or pill_position leaves that stored key as it was. The none microphone and
    // none day count, by contrast, are written as null over the old values.
    write_settings_to_store(store, s);
    EXPECT_EQ(store.get("ptt_hotkey"), Json("Alt+P"));
    EXPECT_EQ(store.get("pill_position"), Json::array({1, 2}));
    EXPECT_EQ(store.get("selected_microphone"), Json(nullptr));
    EXPECT_EQ(store.get("transcription_cleanup_days"), Json(nullptr));

    // Present values replace the kept ones, and the whole-number y comes back as 200.0.
    write_settings_to_store(store, sample());
    EXPECT_EQ(store.get("ptt_hotkey"), Json("Ctrl+F9"));
    EXPECT_EQ(store.get("pill_position"), Json::array({100.5, 200.0}));
    // The language is never written: the earlier key stays as it was.
    EXPECT_EQ(store.get("language"), Json("en"));
    // The write leaves no language key in a fresh store, yet reading gives sample() back because
    // its language equals the reader's default.
    auto fresh = memory_store(Json::object());
    write_settings_to_store(fresh, sample());
    EXPECT_FALSE(fresh.has("language"));
    EXPECT_EQ(read_settings_from_store(fresh), sample());
}

}  // namespace
