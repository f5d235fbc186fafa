// The diagnostic report and the made-up transcription event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/debug.hpp"
#include "settings_fixture.hpp"
#include "state/unified_state.hpp"
#include "state/window_manager.hpp"
#include "support/flow_steps.hpp"

namespace {

using fw::Json;
using fw::log::Level;
using tavrin::test::CapturedLog;
using tavrin::test::SettingsApp;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Exercises debug_transcription_flow and test_transcription_event against a SettingsApp, with or
// without a WindowManager and a pill window. The report is compared as whole text: a line per
// check on the manager and the pill, the result of emitting a test event, then the current
// recording state. Log lines are checked under kDebugTarget through CapturedLog.
constexpr const char* kDebugTarget = "tavrin_app_lib::commands::debug";

// Creates the pill unfocused with the given visibility; value() assumes creation succeeds.
fw::Window make_pill(fw::AppHandle& handle, bool visible) {
    fw::WindowOptions options;
    options.label = "pill";
    options.url = fw::WebviewUrl::app("pill.html");
    options.visible = visible;
    options.focused = false;
    return handle.create_window(options).value();
}

struct ReportCase {
    std::string name;
    bool manager;
    int pill;  // 0 none, 1 hidden, 2 visible
    std::string expected;
};

TEST(DebugCommands, ReportDescribesWindowsEventPathAndState) {
    const std::string tail = "Current recording state: Idle\n";
    const std::vector<ReportCase> cases = {
        {"no window manager", false, 0,
         "✗ Window manager is NOT initialized\n\nTesting event emission to pill window...\n"
         "✗ Test event failed: WindowManager not initialized\n\n" +
             tail},
        {"no pill", true, 0,
         "✓ Window manager is initialized\n✗ Pill window does NOT exist\n\nTesting event emission to pill window...\n"
         "✓ Test event emitted successfully\n\n" +
             tail},
        {"hidden pill", true, 1,
         "✓ Window manager is initialized\n✓ Pill window exists\n✗ Pill window is NOT visible\n\n"
         "Testing event emission to pill window...\n✓ Test event emitted successfully\n\n" +
             tail},
        {"visible pill", true, 2,
         "✓ Window manager is initialized\n✓ Pill window exists\n✓ Pill window is visible\n\n"
         "Testing event emission to pill window...\n✓ Test event emitted successfully\n\n" +
             tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsApp app;
        auto handle = app.handle();
        // Without a manager the report skips the pill checks and the test event fails; with a
        // manager but no pill it still reports the event as sent.
        if (c.manager) {
            tavrin::WindowManager manager(handle);
            if (c.pill > 0) manager.set_pill_window(make_pill(handle, c.pill == 2));
            app.app_state().set_window_manager(manager);
        }
        auto report = tavrin::commands::debug_transcription_flow(handle);
        ASSERT_TRUE(report.ok());
        EXPECT_EQ(report.value(), c.expected);
        // Only with a pill is exactly one test-event checked, with a fixed message and a UTC
        // timestamp carrying nine fractional digits and a +00:00 offset.
        if (c.pill > 0) {
            auto heard = app.events("test-event");
            ASSERT_EQ(heard.size(), 1U);
            EXPECT_EQ(heard[0]["message"], "This is a test event");
            EXPECT_THAT(heard[0]["timestamp"].get<std::string>(),
                        MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{9}[+]00:00"));
        }
    }
}

TEST(DebugCommands, ReportNamesTheCurrentStateByItsVariantName) {
    SettingsApp app;
    auto handle = app.handle();
    // The flow moves to Starting then Recording, and the report's last line spells the state as
    // Recording, its variant name.
    tavrin::test_support::transition_state(handle, tavrin::RecordingState::Starting);
    tavrin::test_support::transition_state(handle, tavrin::RecordingState::Recording);
    auto report = tavrin::commands::debug_transcription_flow(handle).value();
    EXPECT_TRUE(report.ends_with("\nCurrent recording state: Recording\n")) << report;
}

TEST(DebugCommands, TestEventReachesThePagesOrReturnsTheEmitError) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();

    // With no WindowManager set the command returns the error text and logs it at Error level.
    auto refused = tavrin::commands::test_transcription_event(handle, "hello");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "WindowManager not initialized");
    EXPECT_TRUE(log.has(Level::Error, kDebugTarget,
                        "[TEST] Failed to emit test transcription-complete event: WindowManager not initialized"));

    // Without a pill window the critical event still goes out application-wide.
    app.app_state().set_window_manager(tavrin::WindowManager(handle));
    // An empty text is still sent, with model test-model, and the log quotes it as ''.
    ASSERT_TRUE(tavrin::commands::test_transcription_event(handle, "").ok());
    EXPECT_THAT(app.events("transcription-complete"),
                ElementsAre(Json::object({{"text", ""}, {"model", "test-model"}})));
    EXPECT_TRUE(log.has(Level::Info, kDebugTarget, "[TEST] Emitting test transcription-complete event with text: ''"));
    EXPECT_TRUE(log.has(Level::Info, kDebugTarget, "[TEST] Test transcription-complete event emitted successfully"));
}

}  // namespace
