// The pill and main-window commands as a page calls them: the three ways to a shown pill,
// retries on virtual time, poisoned and stale slots, closing, and focusing the main window.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/window.hpp"
#include "support/case_name.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;

// These are the log targets the expectations match: the window manager, the window commands, and
// the lifecycle logger.
constexpr const char* kManagerTarget = "tavrin_app_lib::window_manager";
constexpr const char* kWindowTarget = "tavrin_app_lib::commands::window";
constexpr const char* kLoggerTarget = "tavrin_app_lib::utils::logger";

// RecordingApp declares only the named windows; the default list has no pill, so the first show
// must create one, while PillCommandsWithDeclaredPill declares it instead.
class PillCommands : public ::testing::Test {
protected:
    explicit PillCommands(std::vector<std::string> windows = {"dashboard", "main", "toast"})
        : app_(windows_only(std::move(windows))) {}

    // Dereferences the window manager without checking it, so this helper assumes the app state
    // still holds a manager.
    WindowManager manager() { return *app_.app_state().get_window_manager(); }
    // Calls from the dashboard page and returns the future, so that the test can move virtual time
    // while the command retries.
    std::future<fw::Result<fw::Json>> invoke(const std::string& command) {
        return app_.backend().page("dashboard")->invoke(command);
    }
    // Waits at most 10 s of real time, and turns a missing reply into the error "no reply", so
    // that a hang fails the assertion instead of blocking the test.
    static fw::Result<fw::Json> reply(std::future<fw::Result<fw::Json>>& pending) {
        if (pending.wait_for(10s) != std::future_status::ready) return fw::err("no reply");
        return pending.get();
    }
    // Reads the window held in the manager's pill slot, even when its mutex is poisoned.
    std::optional<fw::Window> slot() { return *manager().pill_window_slot()->lock_ignoring_poison(); }
    // Drains first, so that queued operations are in the oplog, then counts the entries that match
    // exactly.
    std::size_t count(const std::string& entry) {
        app_.backend().drain();
        std::size_t n = 0;
        for (const auto& done : app_.backend().oplog().entries()) n += done == entry ? 1 : 0;
        return n;
    }
    // Stores [x, y] as pill_position in the settings store and saves it; a first show places the
    // pill there.
    void save_pill_position(double x, double y) {
        auto store = app_.handle().stores().open("settings");
        ASSERT_TRUE(store.ok());
        store.value()->set("pill_position", fw::Json::array({x, y}));
        ASSERT_TRUE(store.value()->save().ok());
    }

    CapturedLog log_;
    RecordingApp app_;
};

// With the flow forced to Recording, the first show creates a 120 x 50 pill at the saved (300,
// 200) without focus, and every page, the new pill included, hears recording-state-changed once.
TEST_F(PillCommands, AFirstShowCreatesThePillAtTheSavedPositionAndEveryPageHearsTheState) {
    save_pill_position(300, 200);
    app_.force_flow(RecordingState::Recording);
    auto shown = app_.call("show_pill_widget");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(shown.value().is_null());

    auto pill = app_.backend().window("pill");
    ASSERT_TRUE(pill);
    EXPECT_TRUE(pill->visible);
    EXPECT_FALSE(pill->focused);
    EXPECT_TRUE(pill->always_on_top);
    EXPECT_EQ(pill->options.width, 120);
    EXPECT_EQ(pill->options.height, 50);
    EXPECT_EQ(pill->options.title, "Recording");
    EXPECT_EQ(pill->options.url.value, "pill.html");
    EXPECT_EQ(pill->position.x, 300);
    EXPECT_EQ(pill->position.y, 200);
    // All the style flags arrive as a single oplog entry, and it must appear exactly once.
    EXPECT_EQ(count("window.style pill above sticky no-activate skip-taskbar undecorated transparent no-shadow "
                    "fixed-size no-minimize no-maximize content-protected"),
              1U);

    const fw::Json heard = fw::Json::parse(R"({"state":"recording","error":null})");
    for (const char* page : {"dashboard", "main", "toast", "pill"}) {
        auto events = app_.backend().page(page)->events_named("recording-state-changed");
        ASSERT_EQ(events.size(), 1U) << page;
        EXPECT_EQ(events[0].payload, heard) << page;
    }
    ASSERT_TRUE(slot());
    EXPECT_TRUE(slot()->same_window(*app_.handle().get_window("pill")));
    EXPECT_TRUE(log_.has(Level::Info, kManagerTarget, "Creating new pill window"));
    EXPECT_TRUE(log_.has(Level::Info, kManagerTarget, "Pill window created and shown at (300, 200)"));
    EXPECT_TRUE(log_.has(Level::Info, kWindowTarget, "Pill widget shown via WindowManager"));
    EXPECT_TRUE(log_.has(Level::Info, kLoggerTarget, "🚀 WINDOW_LIFECYCLE STARTING"));
    EXPECT_TRUE(log_.has(Level::Info, kLoggerTarget,
                         "Window shown successfully | operation=show_pill_widget, window_type=pill, result=success"));
}

// A show after a hide reuses the cached window, so there is no second create; it ignores the saved
// position and sends no state event.
TEST_F(PillCommands, ALaterShowMovesTheLivePillToTheDefaultPlaceWithoutAnnouncingTheState) {
    save_pill_position(300, 200);
    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    ASSERT_EQ(app_.backend().window("pill")->position.x, 300);
    app_.clear_events();
    ASSERT_TRUE(app_.call("hide_pill_widget").ok());
    EXPECT_FALSE(app_.visible("pill"));
    ASSERT_TRUE(slot()) << "hiding keeps the reference";

    auto shown = app_.call("show_pill_widget");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(app_.visible("pill"));
    // 1920 x 1080 at scale 1: centred, 20 px above the bottom.
    EXPECT_EQ(app_.backend().window("pill")->position.x, 900);
    EXPECT_EQ(app_.backend().window("pill")->position.y, 1010);
    EXPECT_EQ(count("window.create pill"), 1U);
    EXPECT_TRUE(app_.events("recording-state-changed").empty());
    EXPECT_TRUE(log_.has(Level::Debug, kManagerTarget, "Showing existing pill window from cache"));
}

// Closing the window directly leaves a stale reference in the slot; the next show detects it
// before trying, clears it and creates a new pill within the first attempt, so no retry warning
// appears.
TEST_F(PillCommands, APillClosedBehindTheManagersBackIsReplacedWithinTheSameAttempt) {
    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    const fw::Window first = *app_.handle().get_window("pill");
    ASSERT_TRUE(first.close().ok());

    auto shown = app_.call("show_pill_widget");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(log_.has(Level::Debug, kManagerTarget, "Cached pill window reference is stale, clearing"));
    EXPECT_FALSE(
        log_.has(Level::Warn, kManagerTarget, "Failed to show pill window (attempt 1): window not found. Retrying..."));
    EXPECT_EQ(count("window.create pill"), 2U);
    ASSERT_TRUE(slot());
    EXPECT_FALSE(slot()->same_window(first));
    EXPECT_TRUE(slot()->same_window(*app_.handle().get_window("pill")));
    EXPECT_TRUE(app_.visible("pill"));
}

// Declaring "pill" at startup gives the manager an existing window to adopt.
class PillCommandsWithDeclaredPill : public PillCommands {
protected:
    PillCommandsWithDeclaredPill() : PillCommands({"dashboard", "main", "pill"}) {}
};

// The slot starts empty, and after the show it holds the declared window, with no create issued.
TEST_F(PillCommandsWithDeclaredPill, AnExistingPillIsAdoptedAndShown) {
    ASSERT_FALSE(slot());
    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    ASSERT_TRUE(slot());
    EXPECT_TRUE(slot()->same_window(*app_.handle().get_window("pill")));
    EXPECT_TRUE(app_.visible("pill"));
    EXPECT_EQ(count("window.create pill"), 0U);
}

// Each failing attempt is followed by the retry line and a wait of exactly the retry delay.
TEST_F(PillCommandsWithDeclaredPill, ShowAndHideRetryOnVirtualTimeAndReportTheLastError) {
    // operation is the backend step being faulted, and delay is that command's wait between the
    // three attempts: 100 ms for show, 50 ms for hide.
    struct Case {
        const char* name;
        const char* command;
        const char* operation;
        std::chrono::milliseconds delay;
        const char* retry_line;
        const char* final_text;
    };
    const Case cases[] = {
        {"show", "show_pill_widget", "window.show", 100ms,
         "Failed to show pill window (attempt {}): refused. Retrying...",
         "Failed to show pill window after 3 attempts: refused"},
        {"hide", "hide_pill_widget", "window.hide", 50ms,
         "Failed to hide pill window (attempt {}): refused. Retrying...",
         "Failed to hide pill window after 3 attempts: refused"},
    };
    // Creates the pill first, so that both commands act on an existing window.
    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // kAlways makes every attempt fail, and the fault applies only to the pill window.
        app_.backend().faults().fail(c.operation, "refused", fw::headless::FaultInjector::kAlways, "pill");
        auto pending = invoke(c.command);
        // Three attempts mean two waits: after each retry line, the test advances delay minus 1 ms
        // and checks that the sleeper has not woken, then the last 1 ms wakes it; for show that is
        // 99 ms, then 1 ms.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const std::string line = fmt::format(fmt::runtime(c.retry_line), attempt);
            ASSERT_TRUE(eventually([&] { return log_.has(Level::Warn, kManagerTarget, line); })) << line;
            ASSERT_TRUE(app_.clock().wait_for_sleepers(1));
            const std::string next = fmt::format(fmt::runtime(c.retry_line), attempt + 1);
            app_.clock().advance(c.delay - 1ms);
            EXPECT_EQ(app_.clock().sleepers(), 1U) << "woke before the retry delay";
            EXPECT_FALSE(log_.has(Level::Warn, kManagerTarget, next));
            app_.clock().advance(1ms);
        }
        auto answer = reply(pending);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.final_text);
        EXPECT_TRUE(log_.has(Level::Error, kLoggerTarget, std::string("❌ WINDOW_LIFECYCLE FAILED: ") + c.final_text));
        // Clears the fault so that it does not carry into the next case.
        app_.backend().faults().clear(c.operation);
    }
}

// Main-thread code (a hotkey, a tray handler) may take the pill slot while a show runs: the
// show waits for the main thread to answer its queries and must not hold the slot meanwhile.
TEST_F(PillCommands, AShowWaitingForTheMainThreadDoesNotHoldThePillSlot) {
    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    // Window queries are now answered on the main thread, where this job runs, so the show's first
    // query queues behind the job until the job returns.
    app_.backend().answer_window_queries_on_main(true);
    std::future<fw::Result<fw::Json>> pending;
    bool show_waits_for_main = false;
    bool slot_free = false;
    app_.backend().run_on_main([&] {
        pending = invoke("show_pill_widget");
        // The show's first query is queued behind this job.
        show_waits_for_main = eventually([&] { return app_.backend().queued_main_jobs() > 0; });
        // try_lock would fail if the blocked show were holding the pill slot.
        slot_free = manager().pill_window_slot()->try_lock().ok();
    });
    EXPECT_TRUE(show_waits_for_main);
    EXPECT_TRUE(slot_free);
    auto shown = reply(pending);
    // Switches query answering back before the checks, so that later calls do not depend on
    // main-thread jobs.
    app_.backend().answer_window_queries_on_main(false);
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(manager().get_pill_window().has_value());
}

// A poisoned slot counts as a failed show attempt and is retried up to three times; hide and close
// only log an error and then answer as if there were no pill.
TEST_F(PillCommands, APoisonedSlotFailsEveryShowButHidesAndClosesAsEmpty) {
    manager().pill_window_slot()->poison_for_test();
    auto pending = invoke("show_pill_widget");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::string line = "Failed to show pill window (attempt " + std::to_string(attempt) +
                                 "): Pill window mutex is poisoned: " + fw::kPoisonedLockText + ". Retrying...";
        ASSERT_TRUE(eventually([&] { return log_.has(Level::Warn, kManagerTarget, line); })) << line;
        ASSERT_TRUE(app_.clock().wait_for_sleepers(1));
        // Advances one full show delay per retry.
        app_.clock().advance(100ms);
    }
    auto shown = reply(pending);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(),
              std::string("Failed to show pill window after 3 attempts: Pill window mutex is poisoned: ") +
                  fw::kPoisonedLockText);
    // No attempt reached window creation.
    EXPECT_EQ(count("window.create pill"), 0U);

    auto hidden = app_.call("hide_pill_widget");
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    EXPECT_TRUE(log_.has(Level::Error, kManagerTarget,
                         std::string("Pill window mutex is poisoned during hide: ") + fw::kPoisonedLockText));
    auto closed = app_.call("close_pill_widget");
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_TRUE(log_.has(Level::Error, kManagerTarget,
                         std::string("Pill window mutex is poisoned during close: ") + fw::kPoisonedLockText));
}

// With no pill, hide answers at once and leaves no retry sleeper; with a closed pill, the stale
// reference is cleared.
TEST_F(PillCommands, HidingWithoutAPillOrWithAGoneOneAnswersNull) {
    auto hidden = app_.call("hide_pill_widget");
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    EXPECT_EQ(app_.clock().sleepers(), 0U);

    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    ASSERT_TRUE(app_.handle().get_window("pill")->close().ok());
    hidden = app_.call("hide_pill_widget");
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    EXPECT_FALSE(slot());
    EXPECT_TRUE(log_.has(Level::Debug, kManagerTarget, "Pill window reference is stale during hide, cleared"));
}

// Runs two passes, first with main hidden and then with it shown; in each pass the first close
// closes the pill and the second finds nothing to close.
TEST_F(PillCommands, ClosingTwiceLeavesTheMainWindowAsItWas) {
    for (const bool main_visible : {false, true}) {
        SCOPED_TRACE(main_visible ? "main visible" : "main hidden");
        if (main_visible) {
            ASSERT_TRUE(app_.handle().get_window("main")->show().ok());
        }
        ASSERT_TRUE(app_.call("show_pill_widget").ok());
        app_.backend().oplog().clear();
        for (int round = 0; round < 2; ++round) {
            auto closed = app_.call("close_pill_widget");
            ASSERT_TRUE(closed.ok()) << closed.error();
        }
        EXPECT_FALSE(app_.handle().get_window("pill"));
        EXPECT_FALSE(slot());
        EXPECT_EQ(count("window.close pill"), 1U);
        EXPECT_EQ(app_.visible("main"), main_visible);
        // Hidden: hidden once more by each close, so that it stays hidden.
        EXPECT_EQ(count("window.hide main"), main_visible ? 0U : 2U);
    }
}

// A one-shot close fault is returned as the answer word for word, and the success line is not
// logged.
TEST_F(PillCommands, AFailedCloseRequestIsTheAnswer) {
    ASSERT_TRUE(app_.call("show_pill_widget").ok());
    app_.backend().faults().fail("window.close", "close refused", 1, "pill");
    auto closed = app_.call("close_pill_widget");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "close refused");
    EXPECT_FALSE(log_.has(Level::Info, kWindowTarget, "Pill widget closed via WindowManager"));
}

// Shows and focuses a hidden main window; a one-shot focus fault then becomes the error answer as
// it stands.
TEST_F(PillCommands, FocusingTheMainWindowShowsItWhenHidden) {
    auto focused = app_.call("focus_main_window");
    ASSERT_TRUE(focused.ok()) << focused.error();
    EXPECT_TRUE(app_.visible("main"));
    EXPECT_TRUE(app_.focused("main"));

    app_.backend().faults().fail("window.focus", "focus refused", 1, "main");
    focused = app_.call("focus_main_window");
    ASSERT_FALSE(focused.ok());
    EXPECT_EQ(focused.error(), "focus refused");
}

// With only "dashboard" declared, the command answers null and queues no desktop operation.
TEST(PillCommandsWithoutMain, FocusingWithoutAMainWindowDoesNothing) {
    RecordingApp app(windows_only({"dashboard"}));
    app.backend().oplog().clear();
    auto focused = app.call("focus_main_window");
    ASSERT_TRUE(focused.ok()) << focused.error();
    EXPECT_TRUE(focused.value().is_null());
    app.backend().drain();
    EXPECT_TRUE(app.backend().oplog().entries().empty());
}

// Emptying the manager slot makes all four commands fail with kWindowManagerNotInitialized.
TEST(PillCommandsWithoutManager, EveryCommandAnswersThatTheManagerIsMissing) {
    RecordingApp app;
    app.app_state().window_manager_slot->lock_ignoring_poison()->reset();
    for (const char* command : {"show_pill_widget", "hide_pill_widget", "close_pill_widget", "focus_main_window"}) {
        auto answer = app.call(command);
        ASSERT_FALSE(answer.ok()) << command;
        EXPECT_EQ(answer.error(), commands::kWindowManagerNotInitialized) << command;
    }
}

}  // namespace
}  // namespace tavrin::test
