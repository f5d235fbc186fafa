// The dashboard as the program ships it (embedded page, content security policy, command
// table) in WebKitGTK: it shows the settings of the real store, a mode it changes lands in the
// store's file, a hotkey recorded from real X key events is grabbed on the display and saved,
// and the warning of a failed start-up hotkey, kept by the native side, reaches the page once
// it says it is ready. No policy violation; a screenshot goes to the build folder.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app_context.hpp"
#include "audio/capture_provider.hpp"
#include "audio/sound_server_capture.hpp"
#include "commands/audio_devices.hpp"
#include "framework/gtk/pulse_sound_server.hpp"
#include "support/private_sound_server.hpp"
#include "support/required_service.hpp"
#include "support/file_text.hpp"
#include "commands/mod.hpp"
#include "content_security_policy.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugins.hpp"
#include "framework/store.hpp"
#include "page_test_harness.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/scoped_test_env.hpp"
#include "violation_probe.hpp"
#include "web_view_snapshot.hpp"
#include "x11_test_desktop.hpp"

namespace {

using tavrin::test::read_file;

using namespace std::chrono_literals;
using fw::Json;
using fw::gtk::testing::XKeyboard;
using tavrin::test::eventually;
using tavrin::test::kViolationProbe;
namespace fs = std::filesystem;

// Bound on each eventually wait. Together with kPoll (the gap between readings) that allows at
// most 20s / 50ms = 400 readings per wait.
constexpr std::chrono::milliseconds kDeadline = 20s;
constexpr std::chrono::milliseconds kPoll = 50ms;

// STEP is replaced with a fresh number for each reading, so its report can be told apart from
// earlier ones. The radio query falls back to {}, so mode is null when no radio is on.
constexpr const char* kReadPage = R"JS(
window.__TAVRIN__.invoke("report", {
  step: STEP,
  text: document.body ? document.body.textContent : "",
  mode: (document.querySelector('[role="radio"][data-state="on"]') || {}).textContent || null,
  caps: Array.from(document.querySelectorAll('[data-testid="key-caps"] kbd')).map((k) => k.textContent),
  editing: !!document.querySelector('[data-testid="hotkey-box"]'),
  violations: window.__violations || [],
});
)JS";

// Each test builds the shipped app over a store in its own temporary directory. The page scripts
// answer through a "report" command that this fixture collects.
class DashboardNativeTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running without a display.
    void SetUp() override { ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)"; }

    // The program's declared windows and command table over the built pages; `before` runs in
    // the set-up, `scenario` on a thread of its own while the loop runs.
    void run(std::function<void(fw::AppHandle&, tavrin::state::AppState&)> before,
             std::function<void(fw::AppHandle&)> scenario) {
        fw::AppContext context = tavrin::build_app_context();
        // Every declared window gets the probe, so kReadPage's violations field covers the whole
        // run.
        for (auto& window : context.windows) window.initialization_scripts.push_back(kViolationProbe);
        fw::AppBuilder builder(fw::gtk::make_backend());
        // The shortcut plugin's callback does nothing; the test only checks that the shortcut is
        // registered.
        builder.store_directory(data_)
            .content_security_policy(tavrin::content_security_policy())
            .plugin(fw::plugins::os_info())
            .plugin(fw::plugins::store())
            .plugin(fw::plugins::global_shortcut([](fw::AppHandle&, const fw::Shortcut&, fw::ShortcutState) {}))
            .invoke_handler([this](fw::AppHandle& app, fw::Invoke& call) {
                // take_report is tried first. When it returns true, the program's own handler is
                // not reached, so "report" calls stay in the test.
                return tavrin::test::take_report(reports_, call) || tavrin::commands::invoke_handler(app, call);
            });
        tavrin::test::run_with_driver(builder, std::move(context), before, scenario);
    }

    // Returns nullopt when the dashboard window is missing, eval fails, or no report with this
    // step arrives within 2s. Reports from earlier steps fail the predicate and are passed over.
    std::optional<Json> read_page(fw::AppHandle& app) {
        const int step = ++steps_;
        const std::string script = tavrin::test::numbered(kReadPage, "STEP", step);
        auto dashboard = app.get_window("dashboard");
        if (!dashboard || !dashboard->eval(script)) return std::nullopt;
        return reports_.wait([&](const Json& report) { return report.value("step", 0) == step; }, 2s);
    }

    // Reads the page until `done` holds; the last reading either way.
    Json eventually_shows(fw::AppHandle& app, const std::function<bool(const Json&)>& done) {
        // Holds the latest successful reading. A failed read keeps the previous one, so the
        // failure message still shows what the page last showed.
        Json last;
        const bool seen = eventually(
            [&] {
                if (auto page = read_page(app)) last = *page;
                // No reading yet (null) counts as not done, so done is never called on null.
                return !last.is_null() && done(last);
            },
            kDeadline, kPoll);
        // EXPECT rather than ASSERT, so the scenario continues with the last reading after a
        // timeout.
        EXPECT_TRUE(seen) << "the dashboard never got there; it last showed " << last.dump();
        return last;
    }

    // The entries of the microphone picker, opened when it is closed; null when unreadable.
    Json picker_entries(fw::AppHandle& app, fw::Window& dashboard) {
        const int step = ++steps_;
        // The picker is clicked only while no listbox is open. Repeated readings during polling
        // then leave the open list alone instead of clicking the picker again.
        const std::string script = tavrin::test::numbered(R"JS(
if (!document.querySelector('[role="listbox"]')) document.querySelector('[data-testid="microphone-picker"]').click();
window.__TAVRIN__.invoke("report", {
  step: STEP,
  entries: Array.from(document.querySelectorAll('[role="listbox"] [role="option"]')).map((o) => o.textContent),
});
)JS", "STEP", step);
        if (!dashboard.eval(script)) return nullptr;
        auto report = reports_.wait([&](const Json& r) { return r.value("step", 0) == step; }, 2s);
        (void)app;
        // A null result never equals an expected list, so the eventually loops keep polling.
        return report ? (*report)["entries"] : Json(nullptr);
    }

    // A reading without "text" counts as empty.
    static bool has_text(const Json& page, const std::string& text) {
        return page.value("text", "").find(text) != std::string::npos;
    }

    // Read from the store's file on disk, so the checks see what was saved rather than what the
    // store holds in memory.
    Json stored_settings(fw::AppHandle& app) {
        const std::string bytes = read_file(app.stores().path_for("settings"));
        return Json::parse(bytes, nullptr, false);
    }

    tavrin::test::Reports reports_;
    tavrin::test::TempDir temp_{"tavrin-dashboard"};
    // Declared after temp_, so temp_ is constructed first and data_ can copy its path.
    const fs::path data_ = temp_.path();
    // Counts readings so each script carries a step number not used before.
    int steps_ = 0;
};

TEST_F(DashboardNativeTest, ShowsTheStoreChangesItAndGrabsARecordedHotkey) {
    // Runs in set-up, before the page loads. The settings are saved, so the file and the page
    // start from them. The failure record imitates what start-up registration leaves for the page.
    const auto seed = [](fw::AppHandle& app, tavrin::state::AppState& state) {
        auto settings = app.stores().open("settings");
        ASSERT_TRUE(settings.ok()) << settings.error();
        settings.value()->set("hotkey", "CommandOrControl+Alt+J");
        settings.value()->set("recording_mode", "toggle");
        settings.value()->set("check_updates_automatically", false);
        ASSERT_TRUE(settings.value()->save().ok());
        // As the start-up registration leaves it when the stored hotkey was refused.
        auto kept = state.hotkey_registration_failure->lock();
        ASSERT_TRUE(kept.ok());
        *kept.value() = Json{{"hotkey", "CommandOrControl+Alt+J"},
                             {"error", "grabbed by another client"},
                             {"suggestion", "Choose another hotkey below"}};
    };
    run(seed, [&](fw::AppHandle& app) {
        // Non-empty key caps mean the page has loaded the stored settings.
        Json page = eventually_shows(app, [](const Json& p) { return !p["caps"].empty(); });
        // "CommandOrControl+Alt+J" is shown as Ctrl, Alt and a lowercase j; the stored "toggle"
        // shows as the "Toggle" radio.
        EXPECT_EQ(page["caps"], Json::array({"Ctrl", "Alt", "j"})) << "not the stored hotkey";
        EXPECT_EQ(page["mode"], "Toggle");
        // Told while the window is still hidden, as at a real start.
        auto dashboard = app.get_window("dashboard");
        ASSERT_TRUE(dashboard);
        eventually_shows(app, [](const Json& p) {
            return has_text(p, "Hotkey Registration Failed") && has_text(p, "Choose another hotkey below");
        });

        // Clicking the radio must reach the file as "push_to_talk", and the page must change the
        // key's label.
        ASSERT_TRUE(dashboard->eval(
            R"([...document.querySelectorAll('[role="radio"]')].find((r) => r.textContent === "Push to Talk").click();)"));
        EXPECT_TRUE(eventually([&] { return stored_settings(app).value("recording_mode", "") == "push_to_talk"; },
                               kDeadline, kPoll))
            << read_file(app.stores().path_for("settings"));
        eventually_shows(app, [](const Json& p) { return has_text(p, "Push-to-Talk Key"); });

        // XKeyboard sends real X key events. The window is shown and focused, and the page takes
        // focus, so the chord reaches the hotkey box.
        ASSERT_TRUE(dashboard->show());
        ASSERT_TRUE(dashboard->set_focus());
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Change hotkey"]').click(); window.focus();)"));
        eventually_shows(app, [](const Json& p) { return p.value("editing", false); });
        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.ok());
        // Control and Shift are held while F9 is pressed. The page must show Ctrl, Shift and F9
        // while still editing.
        keyboard.chord({XK_Control_L, XK_Shift_L}, XK_F9);
        eventually_shows(app, [](const Json& p) {
            return p.value("editing", false) && p["caps"] == Json::array({"Ctrl", "Shift", "F9"});
        });
        ASSERT_TRUE(dashboard->eval(R"(document.querySelector('[title="Save hotkey"]').click();)"));

        // The recorded chord is saved in the same accelerator form as the seeded hotkey.
        EXPECT_TRUE(eventually([&] { return stored_settings(app).value("hotkey", "") == "CommandOrControl+Shift+F9"; },
                               kDeadline, kPoll))
            << read_file(app.stores().path_for("settings"));
        // Parsing the same string gives the shortcut value that is_registered compares against.
        auto wanted = app.global_shortcuts().parse("CommandOrControl+Shift+F9");
        ASSERT_TRUE(wanted.ok());
        EXPECT_TRUE(app.global_shortcuts().is_registered(wanted.value())) << "the new hotkey is not grabbed";
        page = eventually_shows(app, [](const Json& p) { return has_text(p, "Hotkey updated successfully!"); });
        EXPECT_EQ(page["caps"], Json::array({"Ctrl", "Shift", "F9"}));
        // The mode was written before the hotkey was saved; saving the hotkey must keep it.
        EXPECT_EQ(stored_settings(app).value("recording_mode", ""), "push_to_talk") << "the hotkey save lost the mode";
        // The violations list covers every reading since load, so any breach during the run shows
        // here.
        EXPECT_EQ(page["violations"], Json::array()) << "the dashboard broke its content security policy";
        EXPECT_TRUE(tavrin::test::save_web_view_snapshot(app, "Tavrin",
                                                         fs::path(TAVRIN_SCREENSHOT_DIR) / "dashboard-shipped.png"))
            << "no screenshot of the shipped dashboard";
    });
}

// The microphone picker of the shipped page on the program's own commands over a sound server
// of the case's own: it lists the server's named sources by description, and a source loaded or
// unloaded while the list is open appears or goes without a reload of the page.
TEST_F(DashboardNativeTest, ThePickerListsTheSoundServersMicrophonesAndFollowsTheServer) {
    // "command -v" exits non-zero when pulseaudio is not on the PATH; the case is then skipped,
    // not failed.
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) {
        TAVRIN_SKIP_WITHOUT_SERVICE("pulseaudio missing");
    }
    // Each null sink gets a remap source on its monitor, and each source carries a description.
    // The picker lists these descriptions, not the source names. The first description has spaces,
    // so it is quoted.
    tavrin::test_support::PrivateSoundServer server(
        temp_.path() / "sound",
        {"load-module module-null-sink sink_name=headset_out rate=48000 channels=1",
         "load-module module-remap-source source_name=usb_headset master=headset_out.monitor "
         "source_properties=\"device.description='USB Headset Mono'\"",
         "load-module module-null-sink sink_name=webcam_out rate=16000 channels=1",
         "load-module module-remap-source source_name=webcam master=webcam_out.monitor "
         "source_properties=device.description=Webcam"});
    ASSERT_TRUE(server.start());
    // One capture is made outside the run and shared into the app through manage in set-up.
    auto capture = tavrin::audio::make_sound_server_capture(fw::gtk::make_pulse_sound_server("Tavrin tests"), nullptr);
    const auto with_server = [&](fw::AppHandle& app, tavrin::state::AppState&) {
        app.manage(std::make_shared<tavrin::audio::AudioCaptureProvider>(capture));
        // Called in set-up, so the picker can follow the server later, when the load and unload
        // steps change its sources.
        tavrin::commands::follow_input_devices(app);
    };
    run(with_server, [&](fw::AppHandle& app) {
        auto dashboard = app.get_window("dashboard");
        ASSERT_TRUE(dashboard);
        eventually_shows(app, [](const Json& p) { return !p["caps"].empty(); });
        const auto listed = [&] { return picker_entries(app, *dashboard); };
        Json now;
        // "Default" comes first, then one entry per source description.
        EXPECT_TRUE(eventually([&] { return (now = listed()) == Json::array({"Default", "USB Headset Mono", "Webcam"}); },
                               kDeadline, kPoll))
            << "the picker does not list the sound server's microphones: " << now.dump();

        // The result holds the index of the new module, which the unload step below uses.
        auto module = server.pactl(
            "load-module module-remap-source source_name=desk master=webcam_out.monitor "
            "source_properties=device.description=Desk_Mic");
        ASSERT_TRUE(module);
        EXPECT_TRUE(eventually([&] { return (now = listed()) == Json::array({"Default", "USB Headset Mono", "Webcam", "Desk_Mic"}); },
                               kDeadline, kPoll))
            << "the open picker did not list the new microphone: " << now.dump();
        ASSERT_TRUE(server.pactl("unload-module " + *module));
        // Unloading the module must drop "Desk_Mic" from the open list without a page reload.
        EXPECT_TRUE(eventually([&] { return (now = listed()) == Json::array({"Default", "USB Headset Mono", "Webcam"}); },
                               kDeadline, kPoll))
            << "the removed microphone stays in the picker: " << now.dump();
    });
}

}  // namespace
