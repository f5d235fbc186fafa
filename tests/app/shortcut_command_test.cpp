// set_global_shortcut on a headless application with a real "settings" store file: what is
// refused before anything changes, what a refused registration leaves, and what gets saved.
#include "commands/shortcut.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/key_normalizer.hpp"
#include "settings_fixture.hpp"

namespace tavrin::test {
namespace {

using fw::Json;
using fw::log::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Log target of the shortcut command. Every log assertion below filters by it, so lines from other
// targets never satisfy or spoil a check.
constexpr const char* kSettings = "tavrin_app_lib::commands::settings";
// Exact user text for a combination that is taken. The conflict test, the push-to-talk test and
// three rows of the classification table all expect it word for word.
constexpr const char* kInUse =
    "Hotkey is already in use by another application. Please choose a different combination.";

// Builds a shortcut through the same normalise-then-parse path the command uses, so "Alt+K"
// compares equal to what the command stores. value() is unchecked, so only texts that parse may be
// passed here.
fw::Shortcut key(const std::string& text) { return fw::parse_accelerator(commands::normalize_hotkey(text)).value(); }

// An application whose recording hotkey Alt+K is registered, in its cell and in the store.
class ShortcutApp : public SettingsApp {
public:
    // The default file holds the hotkey and an unrelated "theme" key. The success test uses
    // "theme" to show that a save keeps other keys.
    explicit ShortcutApp(SettingsAppOptions options =
                             SettingsAppOptions().file("settings.json", R"({"hotkey": "Alt+K", "theme": "dark"})"))
        : SettingsApp(std::move(options)) {
        // Registers Alt+K for real so the command has something to release. A failure throws out
        // of the constructor instead of letting a test run against a start that does not match its
        // name.
        if (auto registered = handle().global_shortcuts().register_shortcut(key("Alt+K")); !registered) {
            throw std::runtime_error(registered.error());
        }
        *app_state().recording_hotkey->lock_ignoring_poison() = key("Alt+K");
        // Clears the setup's own grab from the oplog, so each test's oplog assertions see only
        // what set_global_shortcut did.
        backend().oplog().clear();
    }

    // Runs the command on a fresh handle each call. The Status holds either success or the exact
    // user-facing error text the tests compare.
    fw::Status set(const std::string& text) {
        auto app = handle();
        return commands::set_global_shortcut(app, text);
    }
    // Copies the cell's value out under its lock, so no assertion holds the lock while it
    // compares.
    std::optional<fw::Shortcut> cell() { return *app_state().recording_hotkey->lock_ignoring_poison(); }
    // Queries the registry with the normalised shortcut, so the plain text used in the tests
    // matches the backend's registration.
    bool registered(const std::string& text) { return handle().global_shortcuts().is_registered(key(text)); }
    // Parses the file on disk, not the in-memory store, so it shows only what a save actually
    // wrote.
    Json stored_file() { return Json::parse(read_file(store_file("settings"))); }
};

// One refused input and the exact error the command must return for it.
struct RefusedCase {
    std::string text;
    std::string error;
    // The refusal came from the parser (after the length check) rather than the length check.
    bool from_parser = false;
};

TEST(SetGlobalShortcut, RefusedTextsChangeNothing) {
    // The two long texts straddle the limit. "Ctrl+" (5 bytes) plus 96 K's is 101 bytes and is
    // refused by the length check; 95 K's gives 100 bytes, passes that check and fails in the
    // parser. Both return the same text, so from_parser tells the two apart.
    const RefusedCase cases[] = {
        {"", "Invalid shortcut format"},
        {"Ctrl+" + std::string(96, 'K'), "Invalid shortcut format"},        // 101 bytes
        {"Ctrl+" + std::string(95, 'K'), "Invalid shortcut format", true},  // 100 bytes: passes the length check
        {"ctrl+shift+space", "Invalid key combination: At least one modifier key is required"},
        {"A+Ctrl",
         "Invalid key combination: Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)"},
        {"Alt", "Invalid key combination: Minimum 2 key(s) required"},
        {"Ctrl+Shift+Alt+Super+Meta+K", "Invalid key combination: Maximum 5 keys allowed in combination"},
        {"Ctrl+Shift+", "Invalid key combination: Invalid key: "},
        {"Ctrl+Shift+Banana", "Invalid shortcut format", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh app per case, so one case's refusal cannot leave state that hides another's
        // change.
        ShortcutApp app;
        // A byte snapshot of the file. Comparing bytes afterwards proves that nothing was written,
        // not just that the hotkey value is unchanged.
        const std::string before = read_file(app.store_file("settings"));
        CapturedLog log;

        auto result = app.set(c.text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(app.cell(), key("Alt+K"));
        EXPECT_TRUE(app.registered("Alt+K"));
        // An empty oplog means not even Alt+K was released. Every one of these refusals happens
        // before the backend is touched.
        EXPECT_TRUE(app.oplog().empty());
        EXPECT_EQ(read_file(app.store_file("settings")), before);

        const auto lines = log.messages(kSettings);
        // This line is logged before any validation, so it appears for every case, the empty text
        // included.
        EXPECT_THAT(lines, Contains("Updating global shortcut to: " + c.text));
        // Only length-check refusals log "empty or too long". The two parser cases return the same
        // user text but must not produce that line.
        const bool length_refused = c.error == "Invalid shortcut format" && !c.from_parser;
        EXPECT_EQ(log.has(Level::Error, kSettings, "Invalid shortcut format: empty or too long"), length_refused);
        if (c.from_parser) {
            // Parser refusals log the normalised text, which begins "CommandOrControl+" because
            // Ctrl is rewritten to it.
            EXPECT_TRUE(log.any_contains("Failed to parse normalized shortcut 'CommandOrControl+"));
        }
    }
}

TEST(SetGlobalShortcut, ReplacesTheHotkeyAndStoresTheTextAsGiven) {
    ShortcutApp app;
    CapturedLog log;
    auto result = app.set("Ctrl+Shift+Space");
    ASSERT_TRUE(result.ok()) << result.error();

    // Order matters: the old key is released before the new one is grabbed, and settings-changed
    // comes last. The backend spells the keys in its own form, for example "alt+KeyK" and
    // "control".
    EXPECT_THAT(app.oplog(), ElementsAre("shortcut.release alt+KeyK", "shortcut.grab control+shift+Space",
                                         "event settings-changed"));
    // The cell holds the normalised form: Ctrl+Shift+Space becomes CommandOrControl+Shift+Space.
    EXPECT_EQ(app.cell(), key("CommandOrControl+Shift+Space"));
    EXPECT_FALSE(app.registered("Alt+K"));
    // The raw text, not the normalised one; the other keys stay.
    EXPECT_EQ(app.stored_file(), (Json{{"hotkey", "Ctrl+Shift+Space"}, {"theme", "dark"}}));

    // The complete log sequence of a successful change, in order. Any added or reworded log line
    // in the command has to be reflected here.
    EXPECT_THAT(
        log.messages(kSettings),
        ElementsAre("Updating global shortcut to: Ctrl+Shift+Space",
                    "Normalized shortcut: Ctrl+Shift+Space -> CommandOrControl+Shift+Space",
                    "Unregistering current recording shortcut if exists", "Unregistering old shortcut: alt+KeyK",
                    "Registering new shortcut: CommandOrControl+Shift+Space",
                    "Successfully registered hotkey: CommandOrControl+Shift+Space", "Updated recording shortcut state",
                    "Successfully updated global shortcut to: Ctrl+Shift+Space"));
    // The separate push-to-talk key and the mode are not touched; the pages load the record again.
    EXPECT_FALSE(*app.app_state().push_to_talk_hotkey->lock_ignoring_poison());
    // The event has a null payload; listeners get no hotkey in it.
    EXPECT_THAT(app.events("settings-changed"), ElementsAre(Json(nullptr)));
}

TEST(SetGlobalShortcut, SettingTheCurrentHotkeyAgainReRegistersIt) {
    ShortcutApp app;
    auto result = app.set("Alt+K");
    ASSERT_TRUE(result.ok()) << result.error();
    // Setting the key that is already active is not short-circuited. It is still released and
    // grabbed again, and settings-changed is sent.
    EXPECT_THAT(app.oplog(),
                ElementsAre("shortcut.release alt+KeyK", "shortcut.grab alt+KeyK", "event settings-changed"));
    EXPECT_TRUE(app.registered("Alt+K"));
    EXPECT_EQ(app.cell(), key("Alt+K"));
}

TEST(SetGlobalShortcut, ACombinationTakenElsewhereKeepsTheOldHotkeyWorking) {
    ShortcutApp app;
    // Makes the backend refuse any grab of Ctrl+Shift+Space with a conflict error, which the
    // command turns into kInUse.
    app.backend().occupy_shortcut(key("Ctrl+Shift+Space"));
    const std::string before = read_file(app.store_file("settings"));
    CapturedLog log;

    auto result = app.set("Ctrl+Shift+Space");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kInUse);
    // The log keeps the normalised name and the backend's raw conflict text, while the caller gets
    // only the friendly kInUse text.
    EXPECT_TRUE(log.has(Level::Error, kSettings,
                        "Failed to register hotkey 'CommandOrControl+Shift+Space': conflict: control+shift+Space is "
                        "already grabbed by another application"));
    // Released for the attempt, then registered again: the cell names a hotkey that works.
    EXPECT_THAT(app.oplog(), ElementsAre("shortcut.release alt+KeyK", "shortcut.grab alt+KeyK"));
    EXPECT_TRUE(app.registered("Alt+K"));
    EXPECT_FALSE(app.registered("Ctrl+Shift+Space"));
    EXPECT_EQ(app.cell(), key("Alt+K"));
    // A failed registration writes nothing to the store.
    EXPECT_EQ(read_file(app.store_file("settings")), before);
}

TEST(SetGlobalShortcut, TheSeparatePushToTalkKeyCountsAsAlreadyRegistered) {
    ShortcutApp app;
    // Alt+P is registered directly, as the push-to-talk key would be. Asking for a key this
    // application already holds is reported as in use, and neither registration is lost.
    ASSERT_TRUE(app.handle().global_shortcuts().register_shortcut(key("Alt+P")).ok());
    auto result = app.set("Alt+P");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kInUse);
    EXPECT_TRUE(app.registered("Alt+K"));
    EXPECT_TRUE(app.registered("Alt+P"));
}

TEST(SetGlobalShortcut, RegistrationErrorsAreClassifiedByTheirText) {
    // Registration errors map by substring. The "in use" and "invalid" rows mix letter case, and
    // any other text passes through behind "Failed to register hotkey: ".
    const std::pair<const char*, std::string> cases[] = {
        {"HotKey already registered: control+KeyK", kInUse},
        {"CONFLICT with another client", kInUse},
        {"key is In Use", kInUse},
        {"could not Parse the key", "Invalid hotkey combination. Please use a valid key combination."},
        {"Invalid key code", "Invalid hotkey combination. Please use a valid key combination."},
        {"X server went away", "Failed to register hotkey: X server went away"},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(commands::classify_registration_error(error), expected) << error;

    // The same rule on the command's own path.
    ShortcutApp app;
    // Arms one failure of the grab of control+shift+KeyJ, so the classification is checked on the
    // command's real error path as well.
    app.backend().faults().fail("shortcut.grab", "X server went away", 1, "control+shift+KeyJ");
    auto result = app.set("Ctrl+Shift+J");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to register hotkey: X server went away");
}

TEST(SetGlobalShortcut, AnOldHotkeyThatCannotBeReleasedOnlyWarns) {
    ShortcutApp app;
    // One release failure of the old key. The command logs a warning and still grabs and saves the
    // new key.
    app.backend().faults().fail("shortcut.release", "busy", 1, "alt+KeyK");
    CapturedLog log;
    auto result = app.set("Ctrl+Shift+J");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(log.has(Level::Warn, kSettings, "Failed to unregister old shortcut: busy. Continuing anyway."));
    EXPECT_TRUE(app.registered("Ctrl+Shift+J"));
    EXPECT_EQ(app.cell(), key("Ctrl+Shift+J"));
}

TEST(SetGlobalShortcut, AStoreThatCannotBeOpenedFailsBeforeTheHotkeyChanges) {
    // The file is not valid JSON, so the settings store cannot be opened.
    ShortcutApp app(SettingsAppOptions().file("settings.json", R"({"hotkey": "Alt+K", oops)"));
    CapturedLog log;
    auto result = app.set("Ctrl+Shift+J");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to access settings store");
    EXPECT_TRUE(log.any_contains("Failed to get settings store: "));
    // Nothing reaches the backend: the store is opened before the old hotkey is released.
    EXPECT_THAT(app.oplog(), ::testing::IsEmpty());
    EXPECT_TRUE(app.registered("Alt+K"));
    EXPECT_FALSE(app.registered("Ctrl+Shift+J"));
    EXPECT_EQ(app.cell(), key("Alt+K"));
    // Never overwritten: the damaged file was set aside whole and nothing was written in its place.
    EXPECT_FALSE(std::filesystem::exists(app.store_file("settings")));
    std::vector<std::string> aside = tavrin::test::listing(app.store_file("settings").parent_path());
    // Keeps only the set-aside copies, named settings.json.damaged-<suffix>. Exactly one must
    // exist, and it must hold the damaged text byte for byte.
    std::erase_if(aside, [](const std::string& name) { return !name.starts_with("settings.json.damaged-"); });
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(app.store_file("settings").parent_path() / aside.front()), R"({"hotkey": "Alt+K", oops)");
    EXPECT_TRUE(app.events("settings-changed").empty());
}

// The next start would register what the file holds: a hotkey that cannot be stored is not
// left live, so what works now is what works then, and what the pages read back.
TEST(SetGlobalShortcut, AFailedSaveKeepsThePreviousHotkeyLiveAndSaysSo) {
    ShortcutApp app;
    // One failure of the settings save. The command has already swapped the registrations by then,
    // so it has to undo them.
    app.backend().faults().fail("store.save", "disk full", 1, "settings");
    CapturedLog log;
    auto result = app.set("Ctrl+Shift+J");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), commands::kHotkeyNotSavedError);
    EXPECT_TRUE(log.has(Level::Error, kSettings, "Failed to save settings: disk full"));
    // Rollback order: release Alt+K, grab J, the save fails, release J, grab Alt+K again. No
    // settings-changed event follows.
    EXPECT_THAT(app.oplog(), ElementsAre("shortcut.release alt+KeyK", "shortcut.grab control+shift+KeyJ",
                                         "shortcut.release control+shift+KeyJ", "shortcut.grab alt+KeyK"));
    EXPECT_TRUE(app.registered("Alt+K"));
    EXPECT_FALSE(app.registered("Ctrl+Shift+J"));
    EXPECT_EQ(app.cell(), key("Alt+K"));
    EXPECT_EQ(app.stored_file()["hotkey"], "Alt+K");
    // Nor does memory keep the refused text for a later save of another key to write.
    auto store = app.handle().stores().open("settings");
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value()->get("hotkey"), Json("Alt+K"));
    EXPECT_TRUE(app.events("settings-changed").empty());
}

TEST(SetGlobalShortcut, AFailedSaveWithoutAnEarlierHotkeyLeavesNoneRegistered) {
    ShortcutApp app(SettingsAppOptions().file("settings.json", R"({"theme": "dark"})"));
    // The constructor registered Alt+K whatever the file said. These two lines undo that, so the
    // backend and the cell match a file with no hotkey.
    ASSERT_TRUE(app.handle().global_shortcuts().unregister(key("Alt+K")).ok());
    app.app_state().recording_hotkey->lock_ignoring_poison()->reset();
    app.backend().faults().fail("store.save", "disk full", 1, "settings");
    auto result = app.set("Ctrl+Shift+J");
    ASSERT_FALSE(result.ok());
    // With nothing to restore, the rollback leaves no key registered and the cell empty. The store
    // gains no "hotkey" key.
    EXPECT_FALSE(app.registered("Ctrl+Shift+J"));
    EXPECT_EQ(app.cell(), std::nullopt);
    auto store = app.handle().stores().open("settings");
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store.value()->has("hotkey"));
}

TEST(SetGlobalShortcut, APoisonedCellIsReportedAndTheCommandGoesOn) {
    ShortcutApp app;
    // Poisons the cell's lock so that locking it fails inside the command.
    app.app_state().recording_hotkey->poison_for_test();
    CapturedLog log;
    auto result = app.set("Ctrl+Shift+J");
    ASSERT_TRUE(result.ok()) << result.error();
    // Without the cell nothing is known to release.
    EXPECT_THAT(app.oplog(), ElementsAre("shortcut.grab control+shift+KeyJ", "event settings-changed"));
    EXPECT_TRUE(log.has(Level::Error, kSettings,
                        std::string("Failed to acquire recording shortcut lock: ") + fw::kPoisonedLockText));
    EXPECT_TRUE(log.has(Level::Warn, kSettings, "Continuing despite lock failure"));
    // Despite the lock failure the new key is saved, and settings-changed is sent.
    EXPECT_EQ(app.stored_file()["hotkey"], "Ctrl+Shift+J");
    // With the cell unreadable, no old key is known, so no unregister line is logged.
    EXPECT_THAT(log.messages(kSettings), Not(Contains(HasSubstr("Unregistering old shortcut"))));
}

}  // namespace
}  // namespace tavrin::test
