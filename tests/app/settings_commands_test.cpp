// get_settings and save_settings on a headless application with real store files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands/key_normalizer.hpp"
#include "commands/settings.hpp"
#include "settings_fixture.hpp"

namespace {

using fw::Json;
using fw::log::Level;
using tavrin::PillPosition;
using tavrin::commands::get_settings;
using tavrin::commands::RecordingMode;
using tavrin::commands::save_settings;
using tavrin::commands::Settings;
using tavrin::test::CapturedLog;
using tavrin::test::count_of;
using tavrin::test::listing;
using tavrin::test::read_file;
using tavrin::test::SettingsApp;
using tavrin::test::SettingsAppOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSettingsTarget = "tavrin_app_lib::commands::settings";
constexpr const char* kAudioTarget = "tavrin_app_lib::commands::audio";

fw::Shortcut shortcut(const std::string& text) {
    return fw::parse_accelerator(tavrin::commands::normalize_hotkey(text)).value();
}
std::string grab(const std::string& text) { return "shortcut.grab " + shortcut(text).to_string(); }
std::string release(const std::string& text) { return "shortcut.release " + shortcut(text).to_string(); }

Settings ptt_record(std::optional<std::string> key, bool use_different = true) {
    Settings s;
    s.recording_mode = "push_to_talk";
    s.use_different_ptt_key = use_different;
    s.ptt_hotkey = std::move(key);
    return s;
}

std::optional<fw::Shortcut> ptt_cell(SettingsApp& app) {
    return *app.app_state().push_to_talk_hotkey->lock_ignoring_poison();
}
RecordingMode mode_cell(SettingsApp& app) { return *app.app_state().active_recording_mode->lock_ignoring_poison(); }

TEST(SettingsCommands, EmptyStoreReadsTheDefaults) {
    SettingsApp app;
    auto handle = app.handle();
    auto read = get_settings(handle);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), Settings{});
    EXPECT_EQ(tavrin::commands::settings_to_json(read.value())["ptt_hotkey"], Json(nullptr));
    // Reading writes nothing.
    EXPECT_FALSE(std::filesystem::exists(app.store_file("settings")));
}

// The open that finds the file damaged fails and sets it aside whole; from then on the store is
// a new one, and a save writes a fresh file in the same run.
TEST(SettingsCommands, ADamagedFileFailsTheFirstOpenIsSetAsideWholeAndTheRunSavesAFreshOne) {
    const std::string damaged = "{\"hotkey\": \"Alt+K\", oops";
    SettingsApp app(SettingsAppOptions().file("settings.json", damaged));
    auto handle = app.handle();

    auto read = get_settings(handle);
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error(), HasSubstr("settings"));
    EXPECT_FALSE(std::filesystem::exists(app.store_file("settings")));
    std::vector<std::string> aside = listing(app.store_file("settings").parent_path());
    std::erase_if(aside, [](const std::string& name) { return !name.starts_with("settings.json.damaged-"); });
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(app.store_file("settings").parent_path() / aside.front()), damaged);

    auto reread = get_settings(handle);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ(reread.value(), Settings{});
    auto saved = save_settings(handle, ptt_record("Alt+P"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    const Json file = Json::parse(read_file(app.store_file("settings")));
    EXPECT_EQ(file["recording_mode"], "push_to_talk");
    EXPECT_EQ(file["ptt_hotkey"], "Alt+P");
    EXPECT_EQ(mode_cell(app), RecordingMode::PushToTalk);
    // The copy stays as it was set aside.
    EXPECT_EQ(read_file(app.store_file("settings").parent_path() / aside.front()), damaged);
}

TEST(SettingsCommands, SaveWritesTheKeysInOrderAndKeepsEarlierKeyAndPosition) {
    SettingsApp app;
    auto handle = app.handle();
    Settings first;
    first.ptt_hotkey = "Alt+P";
    first.pill_position = PillPosition{10, 20};
    first.selected_microphone = "USB Mic";
    ASSERT_TRUE(save_settings(handle, first).ok());

    auto file = Json::parse(read_file(app.store_file("settings")));
    std::vector<std::string> keys;
    for (const auto& item : file.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("hotkey", "theme", "transcription_cleanup_days", "launch_at_startup",
                                  "onboarding_completed", "check_updates_automatically", "selected_microphone",
                                  "recording_mode", "use_different_ptt_key", "ptt_hotkey", "pill_position"));

    Settings second;
    second.hotkey = "Alt+K";
    second.language = "de";
    ASSERT_TRUE(save_settings(handle, second).ok());
    auto read = get_settings(handle);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().hotkey, "Alt+K");
    EXPECT_EQ(read.value().ptt_hotkey, "Alt+P");
    EXPECT_EQ(read.value().pill_position, (PillPosition{10, 20}));
    EXPECT_EQ(read.value().selected_microphone, std::nullopt);
    EXPECT_EQ(read.value().language, "en");
    EXPECT_EQ(Json::parse(read_file(app.store_file("settings")))["selected_microphone"], Json(nullptr));
}

TEST(SettingsCommands, SaveSetsTheModeCellAndEmptiesTheRecordingConfigCache) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    app.app_state().recording_config_cache->write(
        [](auto& cached) { cached = tavrin::state::CachedRecordingConfig{}; });

    Settings s;
    s.recording_mode = "push_to_talk";
    ASSERT_TRUE(save_settings(handle, s).ok());
    EXPECT_EQ(mode_cell(app), RecordingMode::PushToTalk);
    EXPECT_TRUE(log.has(Level::Info, kSettingsTarget, "Recording mode updated to: PushToTalk"));
    EXPECT_FALSE(app.app_state().recording_config_cache->read([](const auto& cached) { return cached.has_value(); }));
    EXPECT_TRUE(log.has(Level::Debug, kAudioTarget, "Recording config cache invalidated due to settings change"));

    // A mode text in other letter case is stored as received and means toggle.
    s.recording_mode = "Push_To_Talk";
    ASSERT_TRUE(save_settings(handle, s).ok());
    EXPECT_EQ(mode_cell(app), RecordingMode::Toggle);
    EXPECT_EQ(get_settings(handle).value().recording_mode, "Push_To_Talk");
}

TEST(SettingsCommands, SeparatePushToTalkKeyIsRegisteredReplacedAndDropped) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();

    ASSERT_TRUE(save_settings(handle, ptt_record("Ctrl+F9")).ok());
    EXPECT_THAT(app.oplog(), ElementsAre(grab("Ctrl+F9"), "tray.set_menu main"));
    EXPECT_EQ(ptt_cell(app), shortcut("Ctrl+F9"));
    EXPECT_TRUE(log.has(Level::Info, kSettingsTarget, "PTT shortcut updated to: Ctrl+F9"));

    // A new key: the old one is released first, then the new one grabbed; the mode did not
    // change, so the tray is left alone.
    app.backend().oplog().clear();
    ASSERT_TRUE(save_settings(handle, ptt_record("Alt+F10")).ok());
    EXPECT_THAT(app.oplog(), ElementsAre(release("Ctrl+F9"), grab("Alt+F10")));
    EXPECT_EQ(ptt_cell(app), shortcut("Alt+F10"));

    // Without a key text the earlier registration stays.
    app.backend().oplog().clear();
    ASSERT_TRUE(save_settings(handle, ptt_record(std::nullopt)).ok());
    EXPECT_TRUE(app.oplog().empty());
    EXPECT_EQ(ptt_cell(app), shortcut("Alt+F10"));

    // use_different_ptt_key false drops it.
    app.backend().oplog().clear();
    ASSERT_TRUE(save_settings(handle, ptt_record("Alt+F10", false)).ok());
    EXPECT_THAT(app.oplog(), ElementsAre(release("Alt+F10")));
    EXPECT_FALSE(ptt_cell(app));

    // Toggle mode drops it as well, and the mode change rebuilds the tray after that.
    ASSERT_TRUE(save_settings(handle, ptt_record("Alt+F11")).ok());
    app.backend().oplog().clear();
    Settings toggle = ptt_record("Alt+F11");
    toggle.recording_mode = "toggle";
    ASSERT_TRUE(save_settings(handle, toggle).ok());
    EXPECT_THAT(app.oplog(), ElementsAre(release("Alt+F11"), "tray.set_menu main"));
    EXPECT_FALSE(ptt_cell(app));
    EXPECT_TRUE(app.backend().grabbed_shortcuts().empty());
}

TEST(SettingsCommands, UnparsableOrRefusedPushToTalkKey) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    ASSERT_TRUE(save_settings(handle, ptt_record("Ctrl+F9")).ok());
    app.backend().oplog().clear();
    log.clear();

    // A key that does not parse: success, nothing registered or released, nothing logged about it.
    ASSERT_TRUE(save_settings(handle, ptt_record("Ctrl+Banana")).ok());
    EXPECT_TRUE(app.oplog().empty());
    EXPECT_EQ(ptt_cell(app), shortcut("Ctrl+F9"));
    for (const auto& message : log.messages(kSettingsTarget)) EXPECT_THAT(message, ::testing::Not(HasSubstr("PTT")));

    // A key another program holds: the old one is gone and the cell is empty.
    app.backend().occupy_shortcut(shortcut("Alt+F12"));
    ASSERT_TRUE(save_settings(handle, ptt_record("Alt+F12")).ok());
    EXPECT_THAT(app.oplog(), ElementsAre(release("Ctrl+F9")));
    EXPECT_FALSE(ptt_cell(app));
    bool logged = false;
    for (const auto& record : log.records()) {
        logged |= record.level == Level::Error && record.message.starts_with("Failed to register PTT shortcut: ");
    }
    EXPECT_TRUE(logged);
}

TEST(SettingsCommands, PoisonedCellsAreLeftAlone) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    app.app_state().active_recording_mode->poison_for_test();
    app.app_state().push_to_talk_hotkey->poison_for_test();

    ASSERT_TRUE(save_settings(handle, ptt_record("Ctrl+F9")).ok());
    EXPECT_EQ(mode_cell(app), RecordingMode::Toggle);
    EXPECT_FALSE(log.has(Level::Info, kSettingsTarget, "Recording mode updated to: PushToTalk"));
    // The key is registered; only the cell writes are skipped, and the line is still written.
    EXPECT_THAT(app.oplog(), ::testing::Contains(grab("Ctrl+F9")));
    EXPECT_FALSE(ptt_cell(app));
    EXPECT_TRUE(log.has(Level::Info, kSettingsTarget, "PTT shortcut updated to: Ctrl+F9"));
}

TEST(SettingsCommands, TrayIsRebuiltOnlyWhenTheModeTextChanged) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    auto rebuilds = [&] { return count_of(app.oplog(), "tray.set_menu main"); };

    Settings s;  // "toggle", and nothing stored yet counts as "toggle"
    ASSERT_TRUE(save_settings(handle, s).ok());
    EXPECT_EQ(rebuilds(), 0);
    s.recording_mode = "push_to_talk";
    ASSERT_TRUE(save_settings(handle, s).ok());
    EXPECT_EQ(rebuilds(), 1);
    ASSERT_TRUE(save_settings(handle, s).ok());
    EXPECT_EQ(rebuilds(), 1);

    // A failed rebuild is only a warning.
    app.backend().faults().fail("tray.set_menu", "menu refused", 1, "main");
    s.recording_mode = "toggle";
    ASSERT_TRUE(save_settings(handle, s).ok());
    EXPECT_TRUE(log.has(Level::Warn, kSettingsTarget,
                        "Failed to update tray menu after mode change: Failed to set tray menu: menu refused"));
    EXPECT_EQ(rebuilds(), 1);
}

// Nothing was saved, so nothing changes: not the store, nor the running mode, nor the tray.
TEST(SettingsCommands, FailedSaveLeavesTheStoreAndTheRunningModeAsTheyWere) {
    SettingsApp app;
    auto handle = app.handle();
    app.app_state().recording_config_cache->write(
        [](auto& cached) { cached = tavrin::state::CachedRecordingConfig{}; });
    app.backend().faults().fail("store.save", "disk full", 1, "settings");

    auto saved = save_settings(handle, ptt_record("Ctrl+F9"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "disk full");
    EXPECT_EQ(get_settings(handle).value().recording_mode, "toggle");
    EXPECT_EQ(mode_cell(app), RecordingMode::Toggle);
    EXPECT_FALSE(ptt_cell(app));
    EXPECT_TRUE(app.oplog().empty());
    EXPECT_TRUE(app.app_state().recording_config_cache->read([](const auto& cached) { return cached.has_value(); }));
    EXPECT_FALSE(std::filesystem::exists(app.store_file("settings")));
}

// A failed save puts back what the record had changed, and leaves the keys it never writes (a
// newer version's) as they were.
TEST(SettingsCommands, FailedSavePutsBackTheRecordAndLeavesOtherKeysAlone) {
    const Json stored = {{"hotkey", "Alt+K"}, {"newer_version_notes", "kept as it is"}, {"ptt_hotkey", "Ctrl+F2"}};
    SettingsApp app(SettingsAppOptions().file("settings.json", stored.dump()));
    auto handle = app.handle();
    app.backend().faults().fail("store.save", "disk full", 1, "settings");

    Settings changed = ptt_record("Ctrl+F9");
    changed.pill_position = PillPosition{4, 5};
    ASSERT_FALSE(save_settings(handle, changed).ok());
    auto store = tavrin::commands::open_settings_store(handle);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value()->entries(), stored) << "each key as it was, in its place, and no key added";
    EXPECT_EQ(Json::parse(read_file(app.store_file("settings"))), stored);

    ASSERT_TRUE(save_settings(handle, changed).ok());
    EXPECT_EQ(Json::parse(read_file(app.store_file("settings")))["newer_version_notes"], "kept as it is");
}

// Writers of the settings store are serialised: while one holds the write guard for its
// read-modify-write, a save waits and changes neither the store nor the running program.
TEST(SettingsCommands, SaveWaitsForAWriterThatHoldsTheGuard) {
    SettingsApp app;
    auto handle = app.handle();
    std::future<fw::Status> pending;
    {
        tavrin::commands::SettingsWriteGuard held(handle);
        pending = std::async(std::launch::async, [&app] {
            auto own = app.handle();
            return save_settings(own, ptt_record("Ctrl+F9"));
        });
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(get_settings(handle).value().recording_mode, "toggle");
        EXPECT_FALSE(ptt_cell(app));
        // The holder's own save goes through with the guard it holds.
        Settings own = ptt_record("Alt+F10");
        ASSERT_TRUE(save_settings(handle, own, held).ok());
    }
    ASSERT_TRUE(pending.get().ok());
    EXPECT_EQ(get_settings(handle).value().ptt_hotkey, "Ctrl+F9");
    EXPECT_EQ(ptt_cell(app), shortcut("Ctrl+F9"));
    EXPECT_THAT(app.backend().grabbed_shortcuts(), ElementsAre(shortcut("Ctrl+F9")));
}

}  // namespace
