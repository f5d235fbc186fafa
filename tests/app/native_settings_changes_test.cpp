// A change the native side makes to the settings record (onboarding, the hotkey command, the
// tray's mode, the microphone command, a reset) while the dashboard holds an older copy: the
// dashboard hears "settings-changed", loads again, and its next save of another field keeps
// the change, in memory and in the file the next start reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/key_normalizer.hpp"
#include "commands/settings.hpp"
#include "commands/shortcut.hpp"
#include "framework/plugins.hpp"
#include "shell/tray_events.hpp"
#include "support/case_name.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"

namespace tavrin::test {
namespace {

using fw::Json;
using test_support::CaseName;

// What a page's settings holder does with the record: load it, load it again on
// "settings-changed", and save it whole with one field changed.
class DashboardCopy {
public:
    explicit DashboardCopy(RecordingApp& app) : app_(app) { load(); }

    void load() {
        auto loaded = app_.call("get_settings");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        record_ = loaded.value();
    }
    // True once a "settings-changed" arrived that this copy has not reloaded on yet.
    bool heard_a_change() {
        return eventually([&] { return app_.events(commands::kSettingsChangedEvent).size() > reloaded_on_; });
    }
    void follow_change() {
        reloaded_on_ = app_.events(commands::kSettingsChangedEvent).size();
        load();
    }
    void save(const std::string& key, Json value) {
        Json changed = record_;
        changed[key] = std::move(value);
        auto saved = app_.call("save_settings", Json{{"settings", changed}});
        ASSERT_TRUE(saved.ok()) << saved.error();
        record_ = changed;
    }
    const Json& record() const { return record_; }

private:
    RecordingApp& app_;
    Json record_;
    std::size_t reloaded_on_ = 0;
};

struct NativeChange {
    const char* name;
    std::function<void(RecordingApp&)> change;
    // The keys the change set, as get_settings gives them afterwards.
    Json changed;
    // The dashboard's own save afterwards, of a field the change left alone.
    const char* saved_key;
    Json saved_value;
};

void call_ok(RecordingApp& app, const std::string& command, Json args = Json::object()) {
    auto answer = app.call(command, std::move(args));
    ASSERT_TRUE(answer.ok()) << command << ": " << answer.error();
}

using test_support::PrintTo;

class NativeSettingsChanges : public ::testing::TestWithParam<NativeChange> {};

TEST_P(NativeSettingsChanges, SurviveTheDashboardsNextSaveAndAreShownByIt) {
    const NativeChange& row = GetParam();
    RecordingAppOptions options = windows_only({"dashboard", "onboarding", "main", "pill", "toast"});
    // A record the user made earlier, so that a reset has something to undo.
    options.files = {{"settings.json", R"({"hotkey": "Alt+J", "onboarding_completed": true, "theme": "dark"})"}};
    RecordingApp app(options);
    app.handle().manage(std::make_shared<fw::plugins::NotificationPluginState>(app.handle().notifications()));

    DashboardCopy dashboard(app);
    row.change(app);
    ASSERT_TRUE(dashboard.heard_a_change());
    dashboard.follow_change();
    for (const auto& [key, value] : row.changed.items()) EXPECT_EQ(dashboard.record()[key], value) << key;

    dashboard.save(row.saved_key, row.saved_value);

    auto now = app.call("get_settings");
    ASSERT_TRUE(now.ok()) << now.error();
    const Json file = Json::parse(read_file(app.handle().stores().path_for(commands::kSettingsStoreName)));
    for (const auto& [key, value] : row.changed.items()) {
        EXPECT_EQ(now.value()[key], value) << key;
        // What the next start reads; a key a reset removed reads as its default again.
        EXPECT_EQ(file.contains(key) ? file[key] : value, value) << key;
    }
    EXPECT_EQ(now.value()[row.saved_key], row.saved_value);
    EXPECT_EQ(file[row.saved_key], row.saved_value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NativeSettingsChanges,
    ::testing::Values(
        NativeChange{"CompletedOnboarding",
                     [](RecordingApp& app) {
                         call_ok(app, "set_global_shortcut", Json{{"shortcut", "Ctrl+Alt+K"}});
                         call_ok(app, "complete_onboarding");
                     },
                     Json{{"hotkey", "Ctrl+Alt+K"}, {"onboarding_completed", true}}, "recording_mode",
                     Json("push_to_talk")},
        NativeChange{"OnboardingShownAgain", [](RecordingApp& app) { call_ok(app, "show_onboarding_window"); },
                     Json{{"onboarding_completed", false}}, "recording_mode", Json("push_to_talk")},
        NativeChange{"HotkeyCommand",
                     [](RecordingApp& app) {
                         call_ok(app, "set_global_shortcut", Json{{"shortcut", "Ctrl+Alt+K"}});
                     },
                     Json{{"hotkey", "Ctrl+Alt+K"}}, "recording_mode", Json("push_to_talk")},
        NativeChange{"TrayRecordingMode",
                     [](RecordingApp& app) {
                         auto handle = app.handle();
                         tray_change_recording_mode(handle, "push_to_talk");
                     },
                     Json{{"recording_mode", "push_to_talk"}}, "launch_at_startup", Json(true)},
        NativeChange{"MicrophoneCommand",
                     [](RecordingApp& app) {
                         call_ok(app, "set_audio_device", Json{{"deviceName", "USB Mic"}});
                     },
                     Json{{"selected_microphone", "USB Mic"}}, "recording_mode", Json("push_to_talk")},
        NativeChange{"Reset", [](RecordingApp& app) { call_ok(app, "reset_app_data"); },
                     Json{{"hotkey", commands::kDefaultHotkey}, {"onboarding_completed", false}, {"theme", "system"}},
                     "recording_mode", Json("push_to_talk")}),
    CaseName{});

// The hotkey a page shows after a failed save is the one that works: the old one, registered,
// in the cell and in the record.
TEST(NativeSettingsChangesHotkey, AHotkeyThatCannotBeSavedLeavesTheOldOneLiveAndShown) {
    RecordingAppOptions options;
    options.files = {{"settings.json", R"({"hotkey": "Alt+J"})"}};
    RecordingApp app(options);
    const auto alt_j = fw::parse_accelerator(commands::normalize_hotkey("Alt+J")).value();
    ASSERT_TRUE(app.handle().global_shortcuts().register_shortcut(alt_j).ok());
    *app.app_state().recording_hotkey->lock_ignoring_poison() = alt_j;
    app.backend().faults().fail("store.save", "read-only file system", 1, "settings");

    auto answer = app.call("set_global_shortcut", Json{{"shortcut", "Ctrl+Alt+K"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), commands::kHotkeyNotSavedError);

    const auto ctrl_alt_k = fw::parse_accelerator(commands::normalize_hotkey("Ctrl+Alt+K")).value();
    EXPECT_TRUE(app.handle().global_shortcuts().is_registered(alt_j));
    EXPECT_FALSE(app.handle().global_shortcuts().is_registered(ctrl_alt_k));
    EXPECT_EQ(*app.app_state().recording_hotkey->lock_ignoring_poison(), alt_j);
    EXPECT_EQ(app.call("get_settings").value()["hotkey"], "Alt+J");
    EXPECT_THAT(app.events(commands::kSettingsChangedEvent), ::testing::IsEmpty());

    // A later save of another field writes the hotkey that works, not the refused one.
    Json record = app.call("get_settings").value();
    record["recording_mode"] = "push_to_talk";
    ASSERT_TRUE(app.call("save_settings", Json{{"settings", record}}).ok());
    const Json file = Json::parse(read_file(app.handle().stores().path_for(commands::kSettingsStoreName)));
    EXPECT_EQ(file["hotkey"], "Alt+J");
}

}  // namespace
}  // namespace tavrin::test
