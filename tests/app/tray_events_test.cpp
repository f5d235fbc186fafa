// The tray icon's handlers on the headless backend: quick actions on the main thread, and the
// tasks that change the recording mode and the microphone from the menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/recorder.hpp"
#include "commands/settings.hpp"
#include "settings_fixture.hpp"
#include "support/eventually.hpp"
#include "support/unwritable_folder.hpp"
#include "shell/startup_windows.hpp"
#include "shell/tray_events.hpp"
#include "shell/tray_menu.hpp"

namespace tavrin {
namespace {

using fw::Json;
using fw::log::Level;
using test::CapturedLog;
using test::SettingsApp;
using test::SettingsAppOptions;

// Log target under which the tray handlers write; each expected log line below is looked up with
// it.
constexpr const char* kTarget = "tavrin_app_lib";

// Every id the handler knows, plus ones it does not, so the headless tray can click them all.
fw::Menu every_item() {
    using fw::MenuItem;
    // The check items carry "microphone_" plus a device name, including an empty name. The
    // capitalised "Quit" is a distinct id from "quit", so clicking it must not end the app.
    return {MenuItem::check("microphone_default", "System Default", true),
            MenuItem::check("microphone_USB Mic", "USB Mic", false),
            MenuItem::check("microphone_", "", false),
            MenuItem::check("recording_mode_toggle", "Toggle", true),
            MenuItem::check("recording_mode_push_to_talk", "Push-to-Talk", false),
            MenuItem::normal("open_tavrin", "Open Tavrin"),
            MenuItem::normal("app_dashboard", "App Dashboard"),
            MenuItem::normal("check_updates", "Check for Updates"),
            MenuItem::normal("Quit", "not the quit item"),
            MenuItem::normal("quit", "Quit Tavrin")};
}

// A running application with the real tray icon (its handlers included), a hidden "main"
// next to the declared "dashboard", and a recorder for the microphone changes.
class TrayApp {
public:
    // The options drop the fixture's own tray so that the icon made here, with its real handlers,
    // is the only one. The icon is created inside run_on_main, and its status is checked after
    // that call returns.
    explicit TrayApp(SettingsAppOptions options = {}, bool with_recorder = true)
        : app_(std::move(options.without_tray())) {
        fw::WindowOptions main;
        main.label = "main";
        main.url = fw::WebviewUrl::app("main.html");
        main.visible = false;
        main.focused = false;
        // Creation errors surface as exceptions, so a test fails at construction instead of on a
        // missing window later.
        if (auto created = handle().create_window(main); !created) throw std::runtime_error(created.error());
        // Passing false leaves no RecorderState managed, which the microphone failure test relies
        // on to make the state lookup fail.
        if (with_recorder) handle().manage(audio::make_recorder_state(handle()));
        fw::Status icon;
        app_.backend().run_on_main([&] {
            auto h = handle();
            icon = create_tray_icon(h, every_item());
        });
        if (!icon) throw std::runtime_error(icon.error());
    }

    fw::AppHandle handle() const { return app_.handle(); }
    SettingsApp& app() { return app_; }
    fw::headless::HeadlessBackend& backend() { return app_.backend(); }
    // Clicks go through the headless backend to the icon with id kMainTrayId, so they reach the
    // handlers installed by create_tray_icon.
    void click(const std::string& id) { backend().click_tray_item(kMainTrayId, id); }
    std::shared_ptr<fw::headless::HeadlessPage> dashboard() { return backend().page("dashboard"); }
    // Opens the settings store fresh on each call and returns nullopt if it cannot be opened, so a
    // comparison with an expected Json fails instead of crashing.
    std::optional<Json> stored(const std::string& key) {
        auto store = commands::open_settings_store(handle());
        if (!store) return std::nullopt;
        return store.value()->get(key);
    }

private:
    SettingsApp app_;
};

// Depth-first search. An item whose id matches returns its own flag at once. Otherwise its
// children are searched, and only a checked hit there stops the loop. An id found nowhere, or
// found unchecked only inside a submenu, yields false.
bool checked(const fw::Menu& menu, const std::string& id) {
    for (const auto& item : menu) {
        if (item.id == id) return item.checked;
        if (checked(item.items, id)) return true;
    }
    return false;
}

// The label must name an existing window because the record is dereferenced unchecked. The result
// is "visible" or "hidden", with "+focused" appended, e.g. "hidden+focused".
std::string shown(fw::headless::HeadlessBackend& backend, const std::string& label) {
    const auto record = backend.window(label);
    return std::string(record->visible ? "visible" : "hidden") + (record->focused ? "+focused" : "");
}

TEST(TrayMenuEvent, QuickActionsRunAtOnceAndEveryItemIsLogged) {
    struct Case {
        std::string id;
        std::string main;
        std::string dashboard;
        bool update_check;
    };
    // Each row gives the expected main and dashboard states after the click, and whether the
    // dashboard heard exactly one tray-check-updates event.
    const Case cases[] = {
        {"open_tavrin", "visible+focused", "hidden", false},
        {"app_dashboard", "hidden", "visible+focused", false},
        {"check_updates", "hidden", "hidden", true},
        {"Quit", "hidden", "hidden", false},  // ids are compared exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        CapturedLog log;
        // A fresh app per case, so windows shown by one case cannot leak into the next.
        TrayApp tray;
        tray.click(c.id);
        // Draining runs the work the click queued before the window states are read.
        tray.backend().drain();
        EXPECT_EQ(shown(tray.backend(), "main"), c.main);
        EXPECT_EQ(shown(tray.backend(), "dashboard"), c.dashboard);
        const auto checks = tray.dashboard()->events_named("tray-check-updates");
        // ASSERT, not EXPECT, so checks[0] is only read when the event exists.
        ASSERT_EQ(checks.size(), c.update_check ? 1u : 0u);
        if (c.update_check) {
            EXPECT_EQ(checks[0].payload, Json(nullptr));
        }
        // Every id, including the unknown "Quit", is logged in the form MenuId("id").
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Tray menu event: MenuId(\"" + c.id + "\")"));
        // None of these items may end the application; only "quit" does.
        EXPECT_FALSE(tray.app().runner().exit_code().has_value());
    }
}

TEST(TrayMenuEvent, QuitEndsTheApplicationWithExitCodeZero) {
    TrayApp tray;
    tray.click("quit");
    // The exit is awaited first because the click only requests it; exit_code is read afterwards.
    ASSERT_TRUE(tray.app().runner().wait_exit());
    EXPECT_EQ(tray.app().runner().exit_code(), 0);
}

TEST(TrayIconEvent, OnlyALeftClickReleaseShowsAndFocusesMain) {
    using Kind = fw::TrayEvent::Kind;
    using fw::MouseButton;
    using fw::MouseButtonState;
    struct Case {
        fw::TrayEvent event;
        bool shows;
    };
    // Only a left click released over the icon shows and focuses main; other buttons, a press, a
    // double click and hover events leave it hidden.
    const Case cases[] = {
        {{Kind::Click, MouseButton::Left, MouseButtonState::Up}, true},
        {{Kind::Click, MouseButton::Left, MouseButtonState::Down}, false},
        {{Kind::Click, MouseButton::Right, MouseButtonState::Up}, false},
        {{Kind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
        {{Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
        {{Kind::Enter, MouseButton::Left, MouseButtonState::Up}, false},
        {{Kind::Move, MouseButton::Left, MouseButtonState::Up}, false},
        {{Kind::Leave, MouseButton::Left, MouseButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        TrayApp tray;
        tray.backend().tray_icon_event(kMainTrayId, c.event);
        tray.backend().drain();
        // The case has no name, so its kind, button and state are printed as integers to identify
        // a failing row.
        EXPECT_EQ(shown(tray.backend(), "main"), c.shows ? "visible+focused" : "hidden")
            << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
            << static_cast<int>(c.event.button_state);
    }
}

TEST(TrayRecordingMode, MenuItemSavesTheModeKeepsTheRestRebuildsTheMenuAndTellsThePages) {
    // The store starts with three keys so the test can show that saving the mode leaves hotkey and
    // selected_microphone untouched.
    TrayApp tray(SettingsAppOptions{}.file(
        "settings.json", R"({"hotkey":"Alt+Shift+R","recording_mode":"toggle","selected_microphone":"USB Mic"})"));
    tray.click("recording_mode_push_to_talk");
    // The change runs as a task; waiting for settings-changed ensures the store has been written
    // before it is read.
    ASSERT_TRUE(tray.dashboard()->wait_for_event("settings-changed"));
    EXPECT_EQ(tray.stored("recording_mode"), Json("push_to_talk"));
    EXPECT_EQ(tray.stored("hotkey"), Json("Alt+Shift+R"));
    EXPECT_EQ(tray.stored("selected_microphone"), Json("USB Mic"));
    EXPECT_EQ(tray.dashboard()->events_named("settings-changed")[0].payload, Json(nullptr));
    // Besides the store, the in-memory active mode in the app state is switched too.
    EXPECT_EQ(*tray.app().app_state().active_recording_mode->lock_ignoring_poison(), state::RecordingMode::PushToTalk);
    // The icon now carries the rebuilt menu, which marks the new mode.
    EXPECT_TRUE(checked(tray.app().tray_menu(), "recording_mode_push_to_talk"));
    EXPECT_FALSE(checked(tray.app().tray_menu(), "recording_mode_toggle"));

    // The mode already stored is saved again and announced again. (The rebuilt menu's
    // submenus are disabled while nobody is signed in, so the test menu goes back first.)
    ASSERT_TRUE(tray.handle().tray().set_menu(kMainTrayId, every_item()).ok());
    // Clearing the events makes the next wait see a new settings-changed, not the one from the
    // first click.
    tray.dashboard()->clear_events();
    tray.click("recording_mode_push_to_talk");
    ASSERT_TRUE(tray.dashboard()->wait_for_event("settings-changed"));
    EXPECT_EQ(tray.stored("recording_mode"), Json("push_to_talk"));

    ASSERT_TRUE(tray.handle().tray().set_menu(kMainTrayId, every_item()).ok());
    tray.dashboard()->clear_events();
    // Switching back shows the toggle item writes "toggle", not just that push-to-talk works.
    tray.click("recording_mode_toggle");
    ASSERT_TRUE(tray.dashboard()->wait_for_event("settings-changed"));
    EXPECT_EQ(tray.stored("recording_mode"), Json("toggle"));
}

TEST(TrayRecordingMode, FailuresAreLoggedAndOnlyASaveFailureIsAnnounced) {
    struct Case {
        std::string name;
        std::string fault;
        std::string line;
        std::optional<std::string> announced;
    };
    // A failed read (store.open) is only logged. A failed save (store.save) is logged and also
    // sent to the pages as tray-action-error, with a different wording.
    const Case cases[] = {
        {"read", "store.open", "Failed to get settings for mode change: disk gone", std::nullopt},
        {"save", "store.save", "Failed to save recording mode from tray: disk gone",
         "Failed to change recording mode: disk gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        TrayApp tray;
        // The fault is limited to the settings store and fires on every attempt, so no retry can
        // succeed.
        tray.backend().faults().fail(c.fault, "disk gone", fw::headless::FaultInjector::kAlways, commands::kSettingsStoreName);
        auto handle = tray.handle();
        // The task is called directly, without a click, so only the store path is exercised.
        tray_change_recording_mode(handle, "push_to_talk");
        tray.backend().drain();
        EXPECT_TRUE(log.has(Level::Error, kTarget, c.line));
        const auto errors = tray.dashboard()->events_named("tray-action-error");
        ASSERT_EQ(errors.size(), c.announced ? 1u : 0u);
        if (c.announced) {
            EXPECT_EQ(errors[0].payload, Json(*c.announced));
        }
        EXPECT_TRUE(tray.dashboard()->events_named("settings-changed").empty());
        // No "push_to_talk" anywhere in the store file shows the fault stopped the write.
        EXPECT_EQ(test::read_file(tray.app().store_file(commands::kSettingsStoreName)).find("push_to_talk"),
                  std::string::npos)
            << "nothing was written";
    }
}

// A data folder that takes no file: the clicked item has checked itself, the save fails. The
// user hears why, and the menu shows the mode that is in force, only that one checked.
TEST(TrayRecordingMode, AModeChangeThatCannotBeSavedIsToldAndTheMenuShowsWhatIsInForce) {
    // The mode starts as toggle so that a failed switch has a visible mode to fall back to.
    TrayApp tray(SettingsAppOptions().file("settings.json", R"({"recording_mode":"toggle"})"));
    const std::filesystem::path folder = tray.app().store_file(commands::kSettingsStoreName).parent_path();
    test_support::UnwritableFolder locked(folder);
    // Some file systems or users (for example one that ignores permissions) cannot lock the
    // folder; the test skips instead of passing falsely.
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder unwritable for this user";
    tray.click("recording_mode_push_to_talk");
    // The notification arrives asynchronously, so it is polled for rather than checked once.
    ASSERT_TRUE(test::eventually([&] { return !tray.backend().notifications_shown().empty(); }));
    const auto told = tray.backend().notifications_shown();
    ASSERT_EQ(told.size(), 1u);
    // rfind with position 0 is a prefix test: the body must start with this text.
    EXPECT_EQ(told[0].body.rfind("Failed to change recording mode: ", 0), 0u) << told[0].body;
    // The body must also carry the failing path, so the user can see which folder refused the
    // write.
    EXPECT_NE(told[0].body.find(folder.string()), std::string::npos) << told[0].body;
    // The menu is rebuilt after the failure, so it is polled until toggle is checked again.
    EXPECT_TRUE(test::eventually([&] { return checked(tray.app().tray_menu(), "recording_mode_toggle"); }));
    EXPECT_FALSE(checked(tray.app().tray_menu(), "recording_mode_push_to_talk"));
    EXPECT_EQ(tray.stored("recording_mode"), Json("toggle"));
    EXPECT_EQ(*tray.app().app_state().active_recording_mode->lock_ignoring_poison(), state::RecordingMode::Toggle);
}

TEST(TrayMicrophone, ItemsChooseTheDeviceNamedInTheirIdOrTheSystemDefault) {
    struct Case {
        std::string id;
        Json stored;
    };
    // "microphone_" with nothing after it stores the empty string; only "microphone_default"
    // stores null, meaning the system default.
    const Case cases[] = {
        {"microphone_USB Mic", Json("USB Mic")},
        {"microphone_", Json("")},
        {"microphone_default", Json(nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TrayApp tray(SettingsAppOptions{}.file("settings.json", R"({"selected_microphone":"Old Mic"})"));
        tray.click(c.id);
        ASSERT_TRUE(tray.dashboard()->wait_for_event("audio-device-changed"));
        EXPECT_EQ(tray.stored("selected_microphone"), c.stored);
    }
}

// Each item has an id of its own: the device named "default" is not "System Default", and of two
// devices of one name each item is its own.
TEST(TrayMicrophone, EveryItemOfABuiltMenuChoosesItsOwnDevice) {
    struct Case {
        std::vector<std::string> devices;
        // Index 0 is System Default and devices start at 1. Case {{"USB Mic"}, 0} therefore picks
        // System Default and stores null.
        std::size_t item;  // after "System Default"
        Json stored;
    };
    const Case cases[] = {
        {{"default", "pulse"}, 1, Json("default")},
        {{"default", "pulse"}, 2, Json("pulse")},
        {{"Mic", "Mic"}, 2, Json("Mic")},
        {{"USB Mic"}, 0, Json(nullptr)},
    };
    for (const auto& c : cases) {
        TrayApp tray(SettingsAppOptions{}.device_names(c.devices).file("settings.json",
                                                                        R"({"selected_microphone":"Old Mic"})"));
        // Signed in, so the microphone submenu is first and enabled, and front().items are its
        // entries.
        auto menu = build_tray_menu(tray.handle(), true);
        ASSERT_TRUE(menu.ok()) << menu.error();
        const auto& items = menu.value().front().items;
        ASSERT_GT(items.size(), c.item);
        SCOPED_TRACE(items[c.item].id);
        std::set<std::string> ids;
        // Duplicate ids would make a click ambiguous; inserting each id into a set catches the
        // second one.
        for (const auto& item : items) EXPECT_TRUE(ids.insert(item.id).second) << "two items share " << item.id;
        fw::Status set;
        // The built menu replaces the test menu on the main thread, so the click below uses ids
        // produced by build_tray_menu itself.
        tray.backend().run_on_main([&] { set = tray.handle().tray().set_menu(kMainTrayId, menu.value()); });
        ASSERT_TRUE(set.ok()) << set.error();
        tray.click(items[c.item].id);
        ASSERT_TRUE(tray.dashboard()->wait_for_event("audio-device-changed"));
        EXPECT_EQ(tray.stored("selected_microphone"), c.stored);
    }
}

TEST(TrayMicrophone, TasksLogTheChoiceOrAnnounceTheFailure) {
    {
        CapturedLog log;
        TrayApp tray;
        auto handle = tray.handle();
        // The quoted device name checks that the log escapes it inside Some("...").
        tray_change_microphone(handle, "Desk \"Mic\"");
        tray_set_default_microphone(handle);
        EXPECT_TRUE(log.has(Level::Info, kTarget, R"(Microphone changed from tray to: Some("Desk \"Mic\""))"));
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Microphone changed from tray to: System Default"));
        EXPECT_TRUE(tray.dashboard()->events_named("tray-action-error").empty());
    }
    {
        CapturedLog log;
        TrayApp tray(SettingsAppOptions{}, /*with_recorder=*/false);
        auto handle = tray.handle();
        // The exact lookup error is captured so the log and event texts can be compared with it
        // verbatim.
        const auto missing = handle.state<audio::RecorderState>().error();
        tray_change_microphone(handle, "USB Mic");
        tray_set_default_microphone(handle);
        tray.backend().drain();
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Failed to set microphone from tray: " + missing));
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Failed to set default microphone from tray: " + missing));
        const auto errors = tray.dashboard()->events_named("tray-action-error");
        ASSERT_EQ(errors.size(), 2u);
        // Both tasks announce the same wording, whichever of them failed.
        for (const auto& e : errors) EXPECT_EQ(e.payload, Json("Failed to change microphone: " + missing));
    }
}

}  // namespace
}  // namespace tavrin
