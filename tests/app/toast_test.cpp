// Toast feedback on virtual time: the event every page hears, the window shown and hidden
// after the display time (an older hide is not cancelled by a newer toast), the delayed pill
// reset, and the toast page's own hide command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/toast.hpp"
#include "support/flow_steps.hpp"

namespace tavrin::test {
namespace {

using fw::log::Level;

// Runs each test on a RecordingApp whose windows, tasks and sleeps go by the stepped clock.
class ToastTest : public ::testing::Test {
protected:
    // Moves virtual time on once `sleepers` tasks wait on it.
    void advance(std::chrono::milliseconds by, std::size_t sleepers = 1) {
        // Waiting first matters: moving time before a hide task sleeps would leave its deadline
        // later than expected.
        ASSERT_TRUE(app.clock().wait_for_sleepers(sleepers));
        app.clock().advance(by);
    }
    bool hidden_eventually(const std::string& label) {
        // Polls, since the hide reaches the window from another task.
        return eventually([&] { return !app.visible(label); });
    }

    RecordingApp app;
};

TEST_F(ToastTest, AToastIsHeardByEveryPageAndShownForItsDisplayTime) {
    struct Case {
        const char* name;
        std::function<void(const fw::AppHandle&)> show;
        const char* kind;
        fw::Json payload;
    };
    const std::vector<Case> cases = {
        {"with a message",
         [](const fw::AppHandle& handle) {
             // Kind, message and display time in milliseconds.
             show_toast_with_message(handle, "paste-error", "Paste failed - text in clipboard", 2500);
         },
         "paste-error", "Paste failed - text in clipboard"},
        {"without text", [](const fw::AppHandle& handle) { show_toast(handle, "recording-stopped-silence", 2500); },
         "recording-stopped-silence", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.clear_events();
        c.show(app.handle());
        // Every page, not only the toast page, must hear the event exactly once, with the message
        // as payload or null.
        for (const char* label : {"dashboard", "pill", "toast", "main"}) {
            app.backend().drain();
            auto heard = app.backend().page(label)->events_named(c.kind);
            ASSERT_EQ(heard.size(), 1u) << label;
            EXPECT_EQ(heard[0].payload, c.payload);
        }
        EXPECT_TRUE(app.visible("toast"));
        // Still up at 2499 ms, down 1 ms later: the hide falls exactly on the display time.
        advance(2499ms);
        EXPECT_TRUE(app.visible("toast"));
        app.clock().advance(1ms);
        EXPECT_TRUE(hidden_eventually("toast"));
    }
}

TEST_F(ToastTest, ALaterToastDoesNotCancelTheEarlierHide) {
    show_toast_with_message(app.handle(), "recording-error", "Microphone busy", 2500);
    advance(1000ms);
    show_toast_with_message(app.handle(), "recording-no-speech", "No speech detected", 2000);
    EXPECT_TRUE(app.visible("toast"));
    // The first task ends at 2500 ms, only 1500 ms after the second toast appeared.
    advance(1500ms, 2);
    EXPECT_TRUE(hidden_eventually("toast"));
    // Shown again by hand after the first hide; the second toast's hide, 500 ms later, still takes
    // it down.
    ASSERT_TRUE(app.handle().get_window("toast")->show().ok());
    advance(500ms);
    EXPECT_TRUE(hidden_eventually("toast"));
}

TEST_F(ToastTest, AHideScheduledBeforeANewRecordingLeavesItsToastAlone) {
    show_toast_with_message(app.handle(), "transcription-error", "Transcription unavailable", 2500);
    advance(1000ms);
    // Starting a recording begins a newer dictation than the one the first toast belonged to.
    ASSERT_TRUE(app.start().ok());
    show_toast_with_message(app.handle(), "recording-stopped-silence", "Stopped", 2500);
    // The first hide is due now; it belonged to the dictation before this recording.
    advance(1500ms, 2);
    // Once the first hide has run only the second remains, and the toast stays up because that
    // hide belonged to the older dictation.
    ASSERT_TRUE(eventually([&] { return app.handle().runtime().running_tasks() == 1u; }));
    EXPECT_TRUE(app.visible("toast"));
    // Reaches 2500 ms after the second toast, when its own hide takes the window down.
    app.clock().advance(1000ms);
    EXPECT_TRUE(hidden_eventually("toast"));
    (void)app.cancel();
}

TEST_F(ToastTest, AZeroDisplayTimeHidesAtOnce) {
    // Zero ms: the window is still shown, then hidden at once.
    show_toast(app.handle(), "info", 0);
    EXPECT_TRUE(hidden_eventually("toast"));
    EXPECT_TRUE(app.backend().oplog().contains("window.show toast"));
}

TEST(ToastWithoutWindow, TheEventStillGoesOutButNothingIsShownOrScheduled) {
    RecordingAppOptions options;
    options.windows = {"dashboard", "pill"};
    RecordingApp app(options);
    show_toast_with_message(app.handle(), "recording-too-short", "No audio captured", 2000);
    EXPECT_EQ(app.events("recording-too-short"), std::vector<fw::Json>{fw::Json("No audio captured")});
    // With no toast window, no hide task is spawned and nothing sleeps on the clock.
    EXPECT_EQ(app.handle().runtime().running_tasks(), 0u);
    EXPECT_EQ(app.clock().sleepers(), 0u);
}

TEST_F(ToastTest, ThePillResetMovesTheFlowToIdleAfterTwoAndAHalfSeconds) {
    struct Case {
        const char* name;
        // What happens within the 2.5 s.
        std::function<void(RecordingApp&)> meanwhile;
        RecordingState after;
        bool pill_visible;
    };
    const std::vector<Case> cases = {
        {"after a failed transcription", [](RecordingApp&) {}, RecordingState::Idle, false},
        // The reset belongs to the dictation that failed: the new recording keeps its flow and pill.
        {"a new recording started meanwhile", [](RecordingApp& a) { ASSERT_TRUE(a.start().ok()); },
         RecordingState::Recording, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.force_flow(RecordingState::Error);
        ASSERT_TRUE(app.handle().get_window("pill")->show().ok());
        // The reset task sleeps 2500 ms on virtual time before touching flow and pill.
        auto reset = test_support::pill_reset_after_delay(app.handle());
        ASSERT_TRUE(app.clock().wait_for_sleepers(1));
        c.meanwhile(app);
        app.clock().advance(2499ms);
        // Not yet at 2499 ms; it ends 1 ms later.
        EXPECT_FALSE(reset.is_finished());
        app.clock().advance(1ms);
        ASSERT_TRUE(reset.join());
        // The failed dictation's reset leaves a newer recording's state and pill untouched.
        EXPECT_EQ(app.flow(), c.after);
        EXPECT_EQ(app.visible("pill"), c.pill_visible);
        (void)app.cancel();
    }
}

TEST_F(ToastTest, TheHideCommandOfTheToastPage) {
    CapturedLog log;
    ASSERT_TRUE(app.handle().get_window("toast")->show().ok());
    auto reply = app.call("hide_toast_window");
    // The command answers null and hides the toast.
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply.value().is_null());
    EXPECT_FALSE(app.visible("toast"));
    // Already hidden: still null, and the line again.
    ASSERT_TRUE(hide_toast_window(app.handle()).ok());
    int lines = 0;
    for (const auto& message : log.messages("tavrin_app_lib::commands::window")) {
        lines += message == "Toast window hidden by frontend request" ? 1 : 0;
    }
    // The line is logged on each call, also when the window was already hidden.
    EXPECT_EQ(lines, 2);

    // The window system refuses one hide of the toast; the command returns that error text
    // unchanged.
    app.backend().faults().fail("window.hide", "the window system refused", 1, "toast");
    auto refused = app.call("hide_toast_window");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the window system refused");
}

TEST(ToastWithoutWindow, TheHideCommandAnswersNullWithoutALine) {
    RecordingAppOptions options;
    options.windows = {"dashboard"};
    RecordingApp app(options);
    CapturedLog log;
    auto reply = app.call("hide_toast_window");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply.value().is_null());
    // Without a toast window the command still answers null but logs nothing.
    EXPECT_TRUE(log.messages("tavrin_app_lib::commands::window").empty());
}

}  // namespace
}  // namespace tavrin::test
