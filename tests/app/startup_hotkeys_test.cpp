// The hotkeys of the start, read from real "settings" store files and registered on the
// headless shortcut table: fallbacks, refusals told to the dashboard, the panic guard.
#include "shell/startup_hotkeys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/dashboard_ready.hpp"
#include "commands/key_normalizer.hpp"
#include "commands/shortcut.hpp"
#include "framework/panic.hpp"
#include "settings_fixture.hpp"

namespace tavrin::test {
namespace {

using fw::Json;
using fw::log::Level;
using state::RecordingMode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kApp = "tavrin_app_lib";
constexpr const char* kLogger = "tavrin_app_lib::utils::logger";
constexpr const char* kDefault = "CommandOrControl+Shift+Space";
constexpr std::size_t kHugeText = 5'000'000;

fw::Shortcut key(const std::string& text) { return fw::parse_accelerator(commands::normalize_hotkey(text)).value(); }

struct Cells {
    RecordingMode mode;
    std::optional<fw::Shortcut> recording;
    std::optional<fw::Shortcut> push_to_talk;
};

Cells cells_of(SettingsApp& app) {
    auto& state = app.app_state();
    return {*state.active_recording_mode->lock_ignoring_poison(), *state.recording_hotkey->lock_ignoring_poison(),
            *state.push_to_talk_hotkey->lock_ignoring_poison()};
}

std::vector<std::string> grabbed_texts(SettingsApp& app) {
    std::vector<std::string> out;
    for (const auto& shortcut : app.backend().grabbed_shortcuts()) out.push_back(shortcut.to_string());
    return out;
}

struct HotkeyCase {
    const char* name;
    std::optional<std::string> settings;  // the store file, or none
    std::vector<std::string> occupied;
    RecordingMode mode;
    std::string recording;                    // the cell
    std::optional<std::string> push_to_talk;  // the cell
    std::vector<std::string> grabbed;
    // Lines of the target "tavrin_app_lib" that must be there, and ones that must not.
    std::vector<std::pair<Level, std::string>> lines;
    std::vector<std::string> absent;
};

TEST(StartupHotkeys, ReadsRegistersAndFallsBack) {
    const std::string refusal = "conflict: control+shift+Space is already grabbed by another application";
    const HotkeyCase cases[] = {
        {"no settings file",
         std::nullopt,
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "🎹 No hotkey configured, using default"},
          {Level::Info, "🎯 Loading hotkey: CommandOrControl+Shift+Space"},
          {Level::Info, "Recording mode set to: Toggle"},
          {Level::Info, "✅ Successfully registered global hotkey: CommandOrControl+Shift+Space"}},
         {"🎤 Registering separate PTT hotkey: "}},
        {"custom hotkey in the names people write",
         R"({"hotkey": "ctrl+alt+k"})",
         {},
         RecordingMode::Toggle,
         "ctrl+alt+k",
         std::nullopt,
         {"control+alt+KeyK"},
         {{Level::Info, "🎯 Loading hotkey: ctrl+alt+k"},
          {Level::Info, "✅ Successfully registered global hotkey: ctrl+alt+k"}},
         {"🎹 No hotkey configured, using default"}},
        {"hotkey stored as a number",
         R"({"hotkey": 42})",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "🎹 No hotkey configured, using default"}},
         {}},
        {"empty hotkey text",
         R"({"hotkey": ""})",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "🎯 Loading hotkey: "},
          {Level::Warn, "Invalid hotkey format '', using default"},
          {Level::Info, "✅ Successfully registered global hotkey: CommandOrControl+Shift+Space"}},
         {"🎹 No hotkey configured, using default", "✅ Successfully registered global hotkey: "}},
        {"unparsable hotkey",
         R"({"hotkey": "ctrl+Shift+Banana"})",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Warn, "Invalid hotkey format 'CommandOrControl+Shift+Banana', using default"},
          {Level::Info, "✅ Successfully registered global hotkey: CommandOrControl+Shift+Space"}},
         {"✅ Successfully registered global hotkey: ctrl+Shift+Banana"}},
        // Stored texts reach the log cut to a kilobyte and on one line.
        {"hotkey of five megabytes",
         R"({"hotkey": "ctrl+\nshift+)" + std::string(kHugeText, 'K') + "\"}",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "🎯 Loading hotkey: ctrl+\\nshift+" + std::string(1024 - 12, 'K')},
          {Level::Info, "✅ Successfully registered global hotkey: CommandOrControl+Shift+Space"}},
         {}},
        {"separate key of five megabytes",
         R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true, "ptt_hotkey": "Alt+)" +
             std::string(kHugeText, 'P') + "\"}",
         {},
         RecordingMode::PushToTalk,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "🎤 Registering separate PTT hotkey: Alt+" + std::string(1024 - 4, 'P')},
          {Level::Warn, "Invalid PTT hotkey format: Alt+" + std::string(1024 - 4, 'P')}},
         {}},
        {"refused hotkey stays in its cell",
         std::nullopt,
         {kDefault},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {},
         {{Level::Error, "❌ Failed to register global hotkey 'CommandOrControl+Shift+Space': " + refusal},
          {Level::Warn,
           "⚠️  The app will continue without global hotkey support. Another application may be using this "
           "shortcut."}},
         {"✅ Successfully registered global hotkey: CommandOrControl+Shift+Space"}},
        {"push-to-talk with a separate key",
         R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true, "ptt_hotkey": "Alt+P"})",
         {},
         RecordingMode::PushToTalk,
         kDefault,
         "Alt+P",
         {"control+shift+Space", "alt+KeyP"},
         {{Level::Info, "Recording mode set to: PushToTalk"},
          {Level::Info, "🎤 Registering separate PTT hotkey: Alt+P"},
          {Level::Info, "✅ Successfully registered PTT hotkey: Alt+P"}},
         {}},
        {"push-to-talk without a separate key stored",
         R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true})",
         {},
         RecordingMode::PushToTalk,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {},
         {"🎤 Registering separate PTT hotkey: "}},
        {"separate key without the flag",
         R"({"recording_mode": "push_to_talk", "use_different_ptt_key": "yes", "ptt_hotkey": "Alt+P"})",
         {},
         RecordingMode::PushToTalk,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {},
         {"🎤 Registering separate PTT hotkey: Alt+P"}},
        {"separate key in toggle mode is ignored",
         R"({"recording_mode": "toggle", "use_different_ptt_key": true, "ptt_hotkey": "Alt+P"})",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {},
         {"🎤 Registering separate PTT hotkey: Alt+P"}},
        {"mode text in capitals is toggle",
         R"({"recording_mode": "PUSH_TO_TALK", "use_different_ptt_key": true, "ptt_hotkey": "Alt+P"})",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "Recording mode set to: Toggle"}},
         {"🎤 Registering separate PTT hotkey: Alt+P"}},
        {"separate key that does not parse",
         R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true, "ptt_hotkey": "Alt+Banana"})",
         {},
         RecordingMode::PushToTalk,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Warn, "Invalid PTT hotkey format: Alt+Banana"}},
         {}},
        {"separate key refused: its cell is emptied",
         R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true, "ptt_hotkey": "Alt+P"})",
         {"Alt+P"},
         RecordingMode::PushToTalk,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Error,
           "❌ Failed to register PTT hotkey 'Alt+P': conflict: alt+KeyP is already grabbed by another application"},
          {Level::Warn, "⚠️  PTT will use primary hotkey instead"}},
         {"✅ Successfully registered PTT hotkey: Alt+P"}},
        // The first reading sets the file aside and falls back; the next finds a new store.
        {"damaged store: the readings fall back",
         R"({"hotkey": "Alt+K", oops)",
         {},
         RecordingMode::Toggle,
         kDefault,
         std::nullopt,
         {"control+shift+Space"},
         {{Level::Info, "Recording mode set to: Toggle"}},
         {"🎹 No hotkey configured, using default"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsAppOptions options;
        if (c.settings) options.file("settings.json", *c.settings);
        SettingsApp app(options);
        for (const auto& text : c.occupied) app.backend().occupy_shortcut(key(text));
        CapturedLog log;

        auto handle = app.handle();
        register_startup_hotkeys(handle);

        const Cells cells = cells_of(app);
        EXPECT_EQ(cells.mode, c.mode);
        EXPECT_EQ(cells.recording, key(c.recording));
        EXPECT_EQ(cells.push_to_talk, c.push_to_talk ? std::optional(key(*c.push_to_talk)) : std::nullopt);
        EXPECT_EQ(grabbed_texts(app), c.grabbed);
        const auto app_lines = log.messages(kApp);
        for (const auto& [level, line] : c.lines) EXPECT_TRUE(log.has(level, kApp, line)) << line;
        for (const auto& line : c.absent) EXPECT_THAT(app_lines, Not(Contains(line)));
        EXPECT_THAT(log.messages(kLogger), Contains("🚀 HOTKEY_SETUP STARTING"));
        for (const auto& record : log.records()) EXPECT_LT(record.message.size(), 2048u) << record.target;
        if (c.settings && c.settings->find("oops") != std::string::npos) {
            EXPECT_TRUE(log.any_contains("❌ SETTINGS_LOAD FAILED: Failed to load settings store: "));
            EXPECT_TRUE(log.has(Level::Debug, kLogger,
                                "Settings load failed | component=settings, fallback=CommandOrControl+Shift+Space"));
        }
    }
}

TEST(StartupHotkeys, ARefusalIsToldToTheDashboardWithTheTextAsRead) {
    SettingsApp app(SettingsAppOptions().file("settings.json", R"({"hotkey": "ctrl+shift+space"})"));
    app.backend().occupy_shortcut(key(kDefault));
    CapturedLog log;
    auto handle = app.handle();
    register_startup_hotkeys(handle);

    const std::string refusal = "conflict: control+shift+Space is already grabbed by another application";
    EXPECT_THAT(app.events(kHotkeyRegistrationFailedEvent),
                ElementsAre(Json{
                    {"hotkey", "ctrl+shift+space"},
                    {"error", refusal},
                    {"suggestion", "Please choose a different hotkey in settings or close conflicting applications"}}));
    std::vector<std::string> keys;
    const Json first = app.events(kHotkeyRegistrationFailedEvent).front();
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("hotkey", "error", "suggestion"));
    EXPECT_TRUE(log.has(Level::Error, kLogger, "❌ HOTKEY_REGISTRATION FAILED: " + refusal));
    EXPECT_TRUE(
        log.has(Level::Debug, kLogger,
                "Hotkey registration failed | hotkey=ctrl+shift+space, normalized=CommandOrControl+Shift+Space, "
                "suggestion=Try different hotkey or close conflicting apps"));
    EXPECT_EQ(*app.app_state().recording_hotkey->lock_ignoring_poison(), key(kDefault));
}

// The dashboard loads hidden and usually starts listening after the start has told it.
TEST(StartupHotkeys, AFailureIsToldAgainWhenTheDashboardIsReadyUntilAChangeSucceeds) {
    SettingsApp app;
    app.backend().occupy_shortcut(key(kDefault));
    auto handle = app.handle();
    register_startup_hotkeys(handle);
    const std::vector<Json> told = app.events(kHotkeyRegistrationFailedEvent);
    ASSERT_EQ(told.size(), 1U);
    auto dashboard = app.backend().page("dashboard");
    ASSERT_TRUE(dashboard);

    // Missed at the start; every ready dashboard (a reload as well) hears it again.
    for (int load = 0; load < 2; ++load) {
        dashboard->clear_events();
        ASSERT_TRUE(commands::dashboard_ready(handle).ok());
        EXPECT_THAT(app.events(kHotkeyRegistrationFailedEvent), ElementsAre(told.front()));
    }

    // Once another hotkey is registered the warning no longer holds.
    const auto changed = commands::set_global_shortcut(handle, "Alt+K");
    ASSERT_TRUE(changed.ok()) << changed.error();
    dashboard->clear_events();
    ASSERT_TRUE(commands::dashboard_ready(handle).ok());
    EXPECT_THAT(app.events(kHotkeyRegistrationFailedEvent), IsEmpty());
}

TEST(StartupHotkeys, AReadyDashboardHearsNothingAfterASuccessfulStart) {
    SettingsApp app;
    auto handle = app.handle();
    register_startup_hotkeys(handle);
    ASSERT_TRUE(commands::dashboard_ready(handle).ok());
    EXPECT_THAT(app.events(kHotkeyRegistrationFailedEvent), IsEmpty());
    EXPECT_EQ(*app.app_state().hotkey_registration_failure->lock_ignoring_poison(), std::nullopt);
}

TEST(StartupHotkeys, ASuccessWritesTheStageLines) {
    SettingsApp app;
    CapturedLog log;
    auto handle = app.handle();
    register_startup_hotkeys(handle);
    EXPECT_TRUE(log.has(Level::Debug, kLogger, "Setting up hotkey | default=CommandOrControl+Shift+Space"));
    EXPECT_TRUE(log.any_contains("✅ HOTKEY_REGISTRATION COMPLETE in "));
    EXPECT_TRUE(
        log.has(Level::Debug, kLogger,
                "Hotkey registered | hotkey=CommandOrControl+Shift+Space, normalized=CommandOrControl+Shift+Space"));
    EXPECT_THAT(app.events(kHotkeyRegistrationFailedEvent), IsEmpty());
}

TEST(StartupHotkeys, APoisonedCellIsLeftAsItWasAndTheHotkeyIsStillRegistered) {
    SettingsApp app(SettingsAppOptions().file("settings.json", R"({"recording_mode": "push_to_talk"})"));
    app.app_state().recording_hotkey->poison_for_test();
    app.app_state().active_recording_mode->poison_for_test();
    CapturedLog log;
    auto handle = app.handle();
    register_startup_hotkeys(handle);

    const Cells cells = cells_of(app);
    EXPECT_EQ(cells.recording, std::nullopt);
    EXPECT_EQ(cells.mode, RecordingMode::Toggle);
    EXPECT_THAT(log.messages(kApp), Not(Contains("Recording mode set to: PushToTalk")));
    EXPECT_EQ(grabbed_texts(app), std::vector<std::string>{"control+shift+Space"});
}

// The application's table, except that registering the recording hotkey throws.
class ThrowingShortcuts final : public fw::GlobalShortcuts {
public:
    ThrowingShortcuts(fw::GlobalShortcuts& real, std::function<void()> raise) : real_(real), raise_(std::move(raise)) {}
    fw::Result<fw::Shortcut> parse(std::string_view text) const override { return real_.parse(text); }
    fw::Status register_shortcut(const fw::Shortcut& shortcut) override {
        if (shortcut == key(kDefault)) raise_();
        return real_.register_shortcut(shortcut);
    }
    fw::Status unregister(const fw::Shortcut& shortcut) override { return real_.unregister(shortcut); }
    bool is_registered(const fw::Shortcut& shortcut) const override { return real_.is_registered(shortcut); }
    void unregister_all() override { real_.unregister_all(); }
    void set_handler(fw::ShortcutHandler handler) override { real_.set_handler(std::move(handler)); }

private:
    fw::GlobalShortcuts& real_;
    std::function<void()> raise_;
};

struct PanicCase {
    const char* name;
    std::function<void()> raise;
    const char* message;
};

TEST(StartupHotkeys, APanicInsideTheRegistrationIsCaughtReportedAndTold) {
    const PanicCase cases[] = {
        {"text payload", [] { throw std::runtime_error("grab exploded"); }, "grab exploded"},
        {"payload that is not a text", [] { throw 17; }, "Unknown panic during hotkey registration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsApp app(SettingsAppOptions().file(
            "settings.json",
            R"({"recording_mode": "push_to_talk", "use_different_ptt_key": true, "ptt_hotkey": "Alt+P"})"));
        CapturedLog log;
        std::vector<std::optional<std::string>> hooked;
        fw::set_panic_hook([&](const fw::PanicInfo& info) {
            hooked.push_back(info.message);
            fw::log::info("test", "panic hook ran");
        });
        ThrowingShortcuts shortcuts(app.handle().global_shortcuts(), c.raise);
        auto handle = app.handle();
        register_startup_hotkeys(handle, shortcuts);
        fw::clear_panic_hook();

        ASSERT_EQ(hooked.size(), 1U);
        const std::string panic_line = std::string("💥 PANIC during hotkey registration: ") + c.message;
        EXPECT_TRUE(log.has(Level::Error, kApp, panic_line));
        EXPECT_TRUE(log.has(Level::Warn, kApp, "⚠️  Continuing without global hotkey due to panic"));
        // The hook ran before the guard wrote its lines.
        std::vector<std::string> order;
        for (const auto& record : log.records()) {
            if (record.message == "panic hook ran" || record.message == panic_line) order.push_back(record.message);
        }
        EXPECT_THAT(order, ElementsAre("panic hook ran", panic_line));

        EXPECT_THAT(app.events(kHotkeyRegistrationFailedEvent),
                    ElementsAre(Json{{"hotkey", kDefault},
                                     {"error", std::string("Critical error: ") + c.message},
                                     {"suggestion",
                                      "The hotkey system encountered an error. Please restart the app or try a "
                                      "different hotkey."}}));
        // The step goes on: the cell keeps the hotkey and the separate key is registered.
        const Cells cells = cells_of(app);
        EXPECT_EQ(cells.recording, key(kDefault));
        EXPECT_EQ(cells.push_to_talk, key("Alt+P"));
        EXPECT_EQ(grabbed_texts(app), std::vector<std::string>{"alt+KeyP"});
    }
}

}  // namespace
}  // namespace tavrin::test
