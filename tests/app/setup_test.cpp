// The whole set-up step on the headless backend, with the program's own context and real
// store files in a temporary home: what it registers, in which order it acts, which window
// comes first and how start at login is brought in line with the settings.
#include "setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app_context.hpp"
#include "audio/capture_provider.hpp"
#include "audio/recorder.hpp"
#include "support/eventually.hpp"
#include "support/unprivileged.hpp"
#include "commands/mod.hpp"
#include "support/command_call.hpp"
#include "support/file_text.hpp"
#include "support/scripted_capture.hpp"
#include "commands/auth.hpp"
#include "framework/clock.hpp"
#include "framework/panic.hpp"
#include "services/action_state.hpp"
#include "settings_fixture.hpp"
#include "state/app_state.hpp"
#include "shell/tray_menu.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using fw::log::Level;
using ::testing::Contains;
using ::testing::Not;

// Log target under which the set-up's own messages are captured and matched.
constexpr const char* kApp = "tavrin_app_lib";

// Describes the world one SetupApp starts in. Each with_ method returns the same object, so
// options chain in a single expression.
struct SetupOptions {
    std::optional<std::string> settings;  // the store file, or none
    // Whether the headless backend already reports a start-at-login entry when the set-up begins.
    bool autostart_enabled = false;
    // Operation, error and subject of faults injected before the start.
    std::vector<std::tuple<std::string, std::string, std::string>> faults;
    // Input devices of a scripted capture library; none given: the real one.
    std::optional<std::vector<std::string>> microphones;
    // The scripted library's start (its first device listing) hangs until the test releases it.
    bool capture_start_hangs = false;
    // The credentials' store file, or none.
    std::optional<std::string> auth;
    // Both store files are written with mode 000.
    bool unreadable_files = false;

    SetupOptions& with_settings(std::string json) {
        settings = std::move(json);
        return *this;
    }
    SetupOptions& with_microphones(std::vector<std::string> names) {
        microphones = std::move(names);
        return *this;
    }
    SetupOptions& with_capture_start_hanging() {
        capture_start_hangs = true;
        return *this;
    }
    SetupOptions& with_auth(std::string json) {
        auth = std::move(json);
        return *this;
    }
    SetupOptions& with_unreadable_files() {
        unreadable_files = true;
        return *this;
    }
    SetupOptions& with_autostart() {
        autostart_enabled = true;
        return *this;
    }
    // The fault is armed before the app is built, so it is in place for the set-up's first call of
    // that operation.
    SetupOptions& failing(std::string operation, std::string error, std::string subject = {}) {
        faults.emplace_back(std::move(operation), std::move(error), std::move(subject));
        return *this;
    }
};

// The program's context and set-up on a headless backend, every folder in a temporary home.
class SetupApp {
public:
    // Order matters here. The environment points into the temporary folders before the context is
    // built. The store files are written before the app is built. Faults are armed before the
    // builder takes the backend. As a result, the set-up sees all of it from its first step.
    explicit SetupApp(SetupOptions options = {}) {
        // Every variable that decides where the program keeps its files points into the temporary
        // directory, one sub-folder each.
        for (const char* sub : {"home", "data", "state", "cache", "tmp"}) fs::create_directories(dir_.path() / sub);
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (dir_.path() / "home").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_.path() / "data").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", (dir_.path() / "state").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (dir_.path() / "cache").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (dir_.path() / "tmp").string()));

        fw::AppContext context = build_app_context();
        // The folder the program's stores use under XDG_DATA_HOME. The files written here are the
        // ones the set-up reads, and the save test reads the result back from it.
        data_dir_ = dir_.path() / "data" / context.identifier;
        if (options.settings) write_bytes(data_dir_ / "settings.json", *options.settings);
        if (options.auth) write_bytes(data_dir_ / "auth.json", *options.auth);
        if (options.unreadable_files) {
            // Mode 0 clears every permission bit after the files are written, so they exist but
            // cannot be opened.
            for (const char* file : {"settings.json", "auth.json"}) ::chmod((data_dir_ / file).c_str(), 0);
        }

        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        // The builder takes the unique_ptr, so all later access to the backend goes through this
        // pointer.
        backend_ = backend.get();
        backend_->set_autostart_enabled(options.autostart_enabled);
        for (const auto& [operation, error, subject] : options.faults) {
            backend_->faults().fail(operation, error, fw::headless::FaultInjector::kAlways, subject);
        }
        fw::AppBuilder builder(std::move(backend));
        std::shared_ptr<audio::AudioCaptureProvider> provider;
        if (options.microphones) {
            // A virtual clock drives the scripted library, so no real time is needed for its
            // scheduling.
            auto capture = std::make_shared<audio::ScriptedCapture>(std::make_shared<fw::VirtualClock>());
            std::vector<audio::ScriptedDevice> devices;
            for (const auto& name : *options.microphones) devices.emplace_back(name);
            capture->set_devices(std::move(devices), std::nullopt);
            // Enumeration then blocks until release_enumeration, which is called by the test or by
            // the destructor.
            if (options.capture_start_hangs) capture->hang_enumeration();
            provider = std::make_shared<audio::AudioCaptureProvider>(capture);
            capture_ = capture;
        }
        // The provider is put into the app's state before any of setup_app's steps run. Without
        // microphones it stays null and nothing is managed here.
        builder.setup([provider](fw::AppHandle& app) {
            if (provider) app.manage(provider);
            // "1.0.3" is the version the set-up reports in its START log line.
            return setup_app(app, "1.0.3");
        });
        builder.invoke_handler(commands::invoke_handler);
        auto app = builder.build(std::move(context));
        // A failed build throws, so a test never holds a half-built SetupApp.
        if (!app.ok()) throw std::runtime_error(app.error());
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);
        // A hanging task would keep the runtime busy: the test waits for what it needs itself.
        if (options.capture_start_hangs) return;
        (void)handle().runtime().wait_idle(std::chrono::seconds(10));
        backend_->drain();
    }
    // The hung enumeration is released first so that stopping the runner does not wait on it.
    ~SetupApp() {
        if (capture_) capture_->release_enumeration();
        runner_->stop();
        // Set-up installs the program's panic hook; later tests get the default report back.
        fw::clear_panic_hook();
    }
    SetupApp(const SetupApp&) = delete;
    SetupApp& operator=(const SetupApp&) = delete;

    fw::AppHandle handle() const { return runner_->handle(); }
    fw::headless::HeadlessBackend& backend() { return *backend_; }
    std::vector<std::string> oplog() { return backend_->oplog().entries(); }
    // A failed set-up ends the run with an exit code. With none, the set-up counts as finished.
    bool finished_setup() { return !runner_->exit_code().has_value(); }
    // Waits up to five seconds for the run to end before reading its code, so an exit that happens
    // on another thread is still seen.
    std::optional<int> exit_code() {
        (void)runner_->wait_exit(std::chrono::seconds(5));
        return runner_->exit_code();
    }
    // Labels of windows that are shown and not closed, listed in the backend's label order.
    std::vector<std::string> visible_windows() {
        std::vector<std::string> out;
        for (const auto& label : backend_->window_labels()) {
            auto record = backend_->window(label);
            if (record && record->visible && !record->closed) out.push_back(label);
        }
        return out;
    }
    // True for any created window, whether shown or hidden.
    bool has_window(const std::string& label) { return backend_->window(label).has_value(); }
    const fs::path& data_dir() const { return data_dir_; }
    // Usable only when microphones were given; otherwise capture_ is null.
    audio::ScriptedCapture& capture() { return *capture_; }

private:
    // Declared first, so it is destroyed last: the runner, the capture and the environment all go
    // before the temporary folders are removed.
    TempDir dir_{"tavrin-setup"};
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    fs::path data_dir_;
    std::shared_ptr<audio::ScriptedCapture> capture_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
};

// Position of the first entry that starts with `prefix`, or the end.
std::size_t position(const std::vector<std::string>& entries, const std::string& prefix) {
    // Returning the end index when nothing matches lets EXPECT_LT(position, size) double as a
    // presence check.
    auto found =
        std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    return static_cast<std::size_t>(found - entries.begin());
}

// The temporary home has no settings file, so the defaults apply: the default hotkey is grabbed
// and onboarding is the first window.
TEST(SetupApp, RegistersTheStatesAndActsInItsOrder) {
    CapturedLog log;
    SetupApp app;
    ASSERT_TRUE(app.finished_setup());
    auto handle = app.handle();

    auto app_state = handle.try_state<state::AppState>();
    ASSERT_TRUE(app_state);
    EXPECT_TRUE(app_state->get_window_manager().has_value());
    auto actions = handle.try_state<services::ActionStateManager>();
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->get_phase(), services::ActionPhase::idle());
    auto auth = handle.try_state<commands::AuthState>();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->read_credentials(), commands::AuthTokens{});
    EXPECT_TRUE(handle.try_state<audio::RecorderState>());

    // Tray, then hotkey, then the three windows, then start at login, then the first window.
    const auto entries = app.oplog();
    // Each step's first occurrence must exist, and the sorted positions assert their relative
    // order. Other entries may still fall between them.
    const std::vector<std::string> steps = {"tray.create main",      "shortcut.grab control+shift+Space",
                                            "window.create pill",    "window.create toast",
                                            "window.create main",    "autostart.is_enabled",
                                            "window.show onboarding"};
    std::vector<std::size_t> positions;
    for (const auto& step : steps) {
        positions.push_back(position(entries, step));
        EXPECT_LT(positions.back(), entries.size()) << step;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // The live hotkey equals the parsed default accelerator, the one whose grab the oplog records
    // as control+shift+Space.
    EXPECT_EQ(*app_state->recording_hotkey->lock_ignoring_poison(),
              fw::parse_accelerator("CommandOrControl+Shift+Space").value());

    const auto lines = log.messages(kApp);
    EXPECT_THAT(lines, Contains("🚀 App setup START - version: 1.0.3"));
    EXPECT_THAT(lines, Contains("✅ Panic handler configured"));
    // The durations vary, so these lines are matched by prefix only.
    EXPECT_TRUE(log.any_contains("⚡ PERF: APP_SETUP_COMPLETE took "));
    EXPECT_TRUE(log.any_contains("🎉 App setup COMPLETED - Total time: "));
    // The background tasks ran.
    EXPECT_TRUE(log.any_contains("✅ Startup checks COMPLETED in "));
}

// The ids in the tray's microphone submenu; none without the submenu.
std::vector<std::string> microphone_items(SetupApp& app) {
    // Finds the top-level tray item with id "microphones" and collects its sub-item ids. A missing
    // tray icon gives an empty list.
    std::vector<std::string> ids;
    auto tray = app.backend().tray_icon(kMainTrayId);
    if (!tray) return ids;
    for (const auto& item : tray->menu) {
        if (item.id != "microphones") continue;
        for (const auto& entry : item.items) ids.push_back(entry.id);
    }
    return ids;
}

TEST(SetupApp, TheTrayMenuListsTheMicrophonesTheCaptureLibrarySees) {
    {
        // The default entry comes first, then one entry per device in the library's order. Each id
        // is "microphone_" followed by the device name.
        SetupApp app(SetupOptions{}.with_microphones({"USB Mic", "Built-in"}));
        ASSERT_TRUE(app.finished_setup());
        EXPECT_EQ(microphone_items(app),
                  (std::vector<std::string>{"microphone_default", "microphone_USB Mic", "microphone_Built-in"}));
    }
    {
        // An empty device list gives no submenu at all, not even one holding only the default
        // entry.
        SetupApp app(SetupOptions{}.with_microphones({}));
        ASSERT_TRUE(app.finished_setup());
        EXPECT_TRUE(microphone_items(app).empty()) << "no submenu without an input device";
    }
}

TEST(SetupApp, TheTrayAndTheWindowsComeBeforeTheCaptureLibraryHasStarted) {
    // The constructor returns without waiting, so the test polls the oplog for the final set-up
    // step instead.
    SetupApp app(SetupOptions{}.with_microphones({"USB Mic"}).with_capture_start_hanging());
    // The whole set-up runs while the library's start hangs.
    ASSERT_TRUE(eventually([&] { return position(app.oplog(), "window.show onboarding") < app.oplog().size(); }))
        << "the set-up waited for the capture library";
    const auto entries = app.oplog();
    EXPECT_LT(position(entries, "tray.create main"), position(entries, "shortcut.grab control+shift+Space"));
    EXPECT_LT(position(entries, "tray.create main"), position(entries, "window.create pill"));
    ASSERT_TRUE(app.backend().tray_icon(kMainTrayId));
    // The first menu was built while enumeration still hung, so it has no microphone submenu but
    // does have the other items.
    EXPECT_TRUE(microphone_items(app).empty()) << "the first menu waited for the device list";
    // The rest of the menu is there from the first build.
    const auto menu = app.backend().tray_icon(kMainTrayId)->menu;
    EXPECT_TRUE(std::any_of(menu.begin(), menu.end(), [](const auto& item) { return item.id == "recording_mode"; }));

    // Releasing enumeration lets the device list arrive. The menu is then rebuilt with the
    // submenu, and the test polls until it appears.
    app.capture().release_enumeration();
    EXPECT_TRUE(eventually([&] {
        return microphone_items(app) == std::vector<std::string>{"microphone_default", "microphone_USB Mic"};
    })) << "the menu never got the microphones";
}

// Without a settings file, onboarding counts as not completed and launch_at_startup as false. An
// entry present at the start is therefore removed.
TEST(SetupApp, NoSettingsFileShowsOnlyOnboardingAndTurnsStartAtLoginOff) {
    CapturedLog log;
    SetupApp app(SetupOptions().with_autostart());
    ASSERT_TRUE(app.finished_setup());
    EXPECT_EQ(app.visible_windows(), std::vector<std::string>{"onboarding"});
    // All windows exist, but only onboarding is shown.
    for (const char* hidden : {"main", "dashboard", "pill", "toast"}) EXPECT_TRUE(app.has_window(hidden)) << hidden;
    EXPECT_TRUE(app.backend().window("onboarding")->focused);
    EXPECT_FALSE(app.backend().autostart_enabled());
    EXPECT_TRUE(log.has(Level::Info, kApp, "Syncing autostart state: saved=false, actual=true"));
    EXPECT_TRUE(log.has(Level::Info, kApp, "👋 First launch - showing onboarding window"));
    EXPECT_TRUE(log.has(Level::Info, kApp, "Onboarding window shown"));

    const auto entries = app.oplog();
    // main and dashboard are hidden before onboarding is shown, and onboarding is centered before
    // it is focused.
    EXPECT_LT(position(entries, "window.hide main"), position(entries, "window.show onboarding"));
    EXPECT_LT(position(entries, "window.hide dashboard"), position(entries, "window.show onboarding"));
    EXPECT_LT(position(entries, "window.show onboarding"), position(entries, "window.center onboarding"));
    EXPECT_LT(position(entries, "window.center onboarding"), position(entries, "window.focus onboarding"));
}

struct FirstWindowCase {
    const char* name;
    const char* settings;
    std::vector<std::string> visible;
};

// A text "true" and a file that does not parse both count as not completed.
TEST(SetupApp, OnlyABooleanTrueCountsAsOnboardingCompleted) {
    const FirstWindowCase cases[] = {
        {"completed", R"({"onboarding_completed": true})", {"main"}},
        {"completed as text", R"({"onboarding_completed": "true"})", {"onboarding"}},
        {"not completed", R"({"onboarding_completed": false})", {"onboarding"}},
        {"damaged store", R"({"onboarding_completed": true, oops)", {"onboarding"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        SetupApp app(SetupOptions().with_settings(c.settings));
        ASSERT_TRUE(app.finished_setup());
        EXPECT_EQ(app.visible_windows(), c.visible);
        // For the main window, it is shown before it is centered, and the centering must be
        // present at all.
        if (c.visible.front() == "main") {
            EXPECT_TRUE(log.has(Level::Info, kApp, "✅ Onboarding complete - showing main Tavrin webview"));
            const auto entries = app.oplog();
            EXPECT_LT(position(entries, "window.show main"), position(entries, "window.center main"));
            EXPECT_LT(position(entries, "window.center main"), entries.size());
        }
    }
}

// entry_before is the backend's entry at the start; entry_after is the entry expected once set-up
// ends. sync_line, when given, is the info line the sync must log.
struct AutostartCase {
    const char* name;
    const char* settings;
    bool entry_before;
    bool entry_after;
    std::optional<std::string> sync_line;
};

TEST(SetupApp, StartAtLoginFollowsTheStoredSetting) {
    // Only a JSON true counts as on. A damaged store skips the sync entirely, so the entry is
    // neither queried nor changed.
    const AutostartCase cases[] = {
        {"on and present", R"({"launch_at_startup": true})", true, true, std::nullopt},
        {"on and absent", R"({"launch_at_startup": true})", false, true,
         "Syncing autostart state: saved=true, actual=false"},
        {"off and present", R"({"launch_at_startup": false})", true, false,
         "Syncing autostart state: saved=false, actual=true"},
        {"text counts as off", R"({"launch_at_startup": "true"})", true, false,
         "Syncing autostart state: saved=false, actual=true"},
        {"off and absent", R"({})", false, false, std::nullopt},
        {"damaged store leaves it alone", R"({"launch_at_startup": false, oops)", true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        SetupOptions options;
        options.with_settings(c.settings);
        if (c.entry_before) options.with_autostart();
        SetupApp app(options);
        ASSERT_TRUE(app.finished_setup());
        EXPECT_EQ(app.backend().autostart_enabled(), c.entry_after);
        const auto entries = app.oplog();
        // An enable or a disable appears exactly once when the state had to change, and never
        // otherwise.
        const bool changed = c.entry_before != c.entry_after;
        EXPECT_EQ(std::count(entries.begin(), entries.end(), c.entry_after ? "autostart.enable" : "autostart.disable"),
                  changed ? 1 : 0);
        // Every case except the damaged store queries the current entry exactly once.
        const bool queried = std::string(c.name).find("damaged") == std::string::npos;
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "autostart.is_enabled"), queried ? 1 : 0);
        if (c.sync_line) {
            EXPECT_TRUE(log.has(Level::Info, kApp, *c.sync_line));
        } else {
            EXPECT_FALSE(log.any_contains("Syncing autostart state"));
        }
    }
}

struct AutostartFaultCase {
    const char* operation;
    const char* settings;
    bool entry_before;
    const char* warning;
};

// Whichever of the three operations fails, the entry stays as it was, a warning carries the
// injected error text, and the set-up still completes.
TEST(SetupApp, FailingStartAtLoginOperationsOnlyWarn) {
    const AutostartFaultCase cases[] = {
        {"autostart.is_enabled", R"({"launch_at_startup": true})", false, "Failed to check autostart state: no bus"},
        {"autostart.enable", R"({"launch_at_startup": true})", false, "Failed to enable autostart: no bus"},
        {"autostart.disable", R"({"launch_at_startup": false})", true, "Failed to disable autostart: no bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        CapturedLog log;
        SetupOptions options;
        options.with_settings(c.settings).failing(c.operation, "no bus");
        if (c.entry_before) options.with_autostart();
        SetupApp app(options);
        ASSERT_TRUE(app.finished_setup());
        EXPECT_TRUE(log.has(Level::Warn, kApp, c.warning));
        EXPECT_EQ(app.backend().autostart_enabled(), c.entry_before);
        // None of these settings set onboarding_completed, so onboarding is always the first
        // window.
        EXPECT_EQ(app.visible_windows(), std::vector<std::string>{"onboarding"});
        EXPECT_TRUE(log.any_contains("🎉 App setup COMPLETED - Total time: "));
    }
}

// The file does not parse, so its Alt+K and push_to_talk are ignored in favour of toggle and the
// default hotkey. The existing start-at-login entry is left enabled.
TEST(SetupApp, AnUnopenableStoreGivesTheDefaults) {
    CapturedLog log;
    SetupApp app(
        SetupOptions().with_settings(R"({"hotkey": "Alt+K", "recording_mode": "push_to_talk", oops)").with_autostart());
    ASSERT_TRUE(app.finished_setup());
    EXPECT_EQ(app.visible_windows(), std::vector<std::string>{"onboarding"});
    EXPECT_TRUE(app.backend().autostart_enabled());
    auto app_state = app.handle().try_state<state::AppState>();
    ASSERT_TRUE(app_state);
    EXPECT_EQ(*app_state->active_recording_mode->lock_ignoring_poison(), state::RecordingMode::Toggle);
    EXPECT_THAT(app.oplog(), Contains("shortcut.grab control+shift+Space"));
    // Set aside once, by the start's first look.
    std::size_t copies = 0;
    // Counts files in the data folder that carry the set-aside prefix; exactly one must exist.
    for (const auto& name : listing(app.data_dir())) copies += name.starts_with("settings.json.damaged-") ? 1 : 0;
    EXPECT_EQ(copies, 1u);
}

// Once the damaged file is set aside, the run saves as a new store does: the onboarding's
// hotkey step and the dashboard's save both work, each with what the other wrote.
TEST(SetupApp, ADamagedSettingsFileIsSetAsideAndTheSameRunSaves) {
    // The file starts damaged, so the set-up sets it aside and shows onboarding.
    SetupApp app(SetupOptions().with_settings(R"({"hotkey": "Alt+K", oops)"));
    ASSERT_TRUE(app.finished_setup());
    EXPECT_EQ(app.visible_windows(), std::vector<std::string>{"onboarding"});
    // The hotkey is set from the onboarding window and read from the dashboard, so both windows
    // must see the same store.
    auto hotkey = call_command(app.backend(), "onboarding", "set_global_shortcut", fw::Json{{"shortcut", "Ctrl+Alt+K"}});
    ASSERT_TRUE(hotkey.ok()) << hotkey.error();
    auto record = call_command(app.backend(), "dashboard", "get_settings");
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record.value()["hotkey"], "Ctrl+Alt+K");
    // get_settings' record goes back with one change, so save_settings receives the onboarding's
    // hotkey and must keep it.
    fw::Json changed = record.value();
    changed["theme"] = "dark";
    auto saved = call_command(app.backend(), "dashboard", "save_settings", fw::Json{{"settings", changed}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Reads the file on disk, not the store, to show that both writes reached it.
    const fw::Json file = fw::Json::parse(read_file(app.data_dir() / "settings.json"));
    EXPECT_EQ(file["hotkey"], "Ctrl+Alt+K");
    EXPECT_EQ(file["theme"], "dark");
}

// Store files that are there but cannot be read: no first launch (the main window, not the
// onboarding), one notification for each naming the file and why, signed out, and the files
// as they were. Forks when run as root: a process of its own.
TEST(SetupAppProcessTest, UnreadableStoreFilesAreToldAndLeftAsTheyAre) {
    // The lambda gathers every problem into one string instead of asserting, since it may run in a
    // separate process. An empty string means every check passed.
    const std::string failed = test_support::as_an_unprivileged_user([]() -> std::string {
        std::ostringstream wrong;
        SetupApp app(SetupOptions()
                         .with_settings(R"({"onboarding_completed": true, "hotkey": "Alt+K"})")
                         .with_auth(R"({"access_token": "t", "user_id": "u", "business_domain": "d"})")
                         .with_unreadable_files());
        // Only the main window may be visible, even though the unreadable file holds
        // onboarding_completed: existing files that cannot be read do not count as a first launch.
        if (!app.finished_setup()) return "the set-up failed";
        if (app.visible_windows() != std::vector<std::string>{"main"}) wrong << "not the main window alone; ";
        (void)app.handle().runtime().wait_idle(std::chrono::seconds(10));
        const auto told = app.backend().notifications_shown();
        for (const char* file : {"settings.json", "auth.json"}) {
            const std::string path = (app.data_dir() / file).string();
            const auto naming = std::count_if(told.begin(), told.end(), [&](const auto& shown) {
                // Each file must be named exactly once, by its path followed by the reason opening
                // it failed.
                return shown.body.find(path + " (Permission denied)") != std::string::npos;
            });
            if (naming != 1) wrong << file << " told " << naming << " times; ";
        }
        auto auth = app.handle().try_state<commands::AuthState>();
        // Unreadable credentials must leave the session signed out.
        if (!auth || auth->read_credentials().is_complete()) wrong << "signed in; ";
        auto hotkey = call_command(app.backend(), "dashboard", "set_global_shortcut", fw::Json{{"shortcut", "Ctrl+Alt+K"}});
        // Saving a hotkey must fail, not write a new settings file over the one that could not be
        // read.
        if (hotkey.ok()) wrong << "a hotkey was saved over the unreadable settings; ";
        for (const char* file : {"settings.json", "auth.json"}) {
            struct stat info {};
            // The permission bits must still be 000, showing that no step rewrote or repaired the
            // files.
            if (::stat((app.data_dir() / file).c_str(), &info) != 0 || (info.st_mode & 0777) != 0)
                wrong << file << " was changed; ";
        }
        return wrong.str();
    });
    EXPECT_EQ(failed, "");
}

TEST(SetupApp, AWindowThatCannotBeCreatedFailsTheSetUpAfterTheEarlierSteps) {
    CapturedLog log;
    // The fault hits only the toast window, which is created after the pill window.
    SetupApp app(SetupOptions().failing("window.create", "no display", "toast"));
    // The failure ends the run with exit code 1.
    EXPECT_EQ(app.exit_code(), 1);
    auto handle = app.handle();
    // What was done stays done.
    EXPECT_TRUE(handle.try_state<state::AppState>());
    EXPECT_TRUE(handle.try_state<audio::RecorderState>());
    const auto entries = app.oplog();
    EXPECT_THAT(entries, Contains("tray.create main"));
    EXPECT_THAT(entries, Contains("shortcut.grab control+shift+Space"));
    // Nothing after the failing step ran.
    EXPECT_THAT(entries, Not(Contains("autostart.is_enabled")));
    EXPECT_THAT(entries, Not(Contains("window.show onboarding")));
    // The injected error text reaches the log.
    EXPECT_TRUE(log.any_contains("no display"));
    EXPECT_FALSE(log.any_contains("🎉 App setup COMPLETED"));
}

// The tray icon is created before the hotkey is grabbed and the windows are created, so its
// failure stops all of those. RecorderState is registered even so.
TEST(SetupApp, ATrayIconThatCannotBeCreatedStopsBeforeTheHotkeys) {
    CapturedLog log;
    SetupApp app(SetupOptions().failing("tray.create", "no tray host", kMainTrayId));
    EXPECT_EQ(app.exit_code(), 1);
    const auto entries = app.oplog();
    EXPECT_THAT(entries, Not(Contains("shortcut.grab control+shift+Space")));
    EXPECT_THAT(entries, Not(Contains("window.create pill")));
    EXPECT_TRUE(app.handle().try_state<audio::RecorderState>());
}

}  // namespace
}  // namespace tavrin::test
