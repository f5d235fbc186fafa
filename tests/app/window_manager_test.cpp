// The window manager: references to the main and pill windows, event routing with the
// application-wide fallback for critical events, and where the pill goes on screen.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "state_fixture.hpp"
#include "state/window_manager.hpp"

namespace tavrin {
namespace {

using fw::log::Level;
using test::CapturedLog;
using test::StateApp;

// Log target of the window manager's own messages; the startup lines go to the logger target below
// instead.
constexpr const char* kTarget = "tavrin_app_lib::window_manager";
constexpr const char* kLoggerTarget = "tavrin_app_lib::utils::logger";
// Bytes that are not valid UTF-8; a JSON string holding them makes the framework's emit fail.
const char* const kInvalidUtf8 = "\xff\xfe";

// The constructor looks up the "main" window by itself but never adopts a pill, even when a window
// labelled "pill" exists; the pill slot is filled only by set_pill_window.
TEST(WindowManagerCreation, TakesTheMainWindowWhenItExistsAndStartsWithoutPill) {
    struct Case {
        std::vector<std::string> windows;
        bool main_available;
    };
    for (const Case& c : {Case{{"main", "pill"}, true}, Case{{"pill"}, false}}) {
        SCOPED_TRACE(c.main_available ? "with main" : "without main");
        StateApp app(c.windows);
        // The log is captured after the app is built and before the manager is made, so the three
        // expected lines are exactly what construction writes, in that order.
        CapturedLog log;
        WindowManager manager(app.handle());
        EXPECT_EQ(manager.get_main_window().has_value(), c.main_available);
        EXPECT_FALSE(manager.get_pill_window().has_value());
        EXPECT_EQ(
            log.messages(kLoggerTarget),
            (std::vector<std::string>{"Window manager initialization | operation=WINDOW_MANAGER_INIT, stage=startup",
                                      std::string("Window manager setup | main_window_available=") +
                                          (c.main_available ? "true" : "false") + ", pill_window_created=false",
                                      "Window manager ready | operation=WINDOW_MANAGER_INIT, result=success"}));
    }
}

// A copy shares both slots with the original rather than holding its own, so a window stored
// through one is returned by the other.
TEST(WindowManagerCopies, ShareBothSlots) {
    StateApp app({"main", "pill"});
    WindowManager manager(app.handle());
    WindowManager copy = manager;
    CapturedLog log;
    copy.set_pill_window(app.window("pill"));
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "Stored pill window reference"));
    ASSERT_TRUE(manager.get_pill_window().has_value());
    EXPECT_EQ(manager.get_pill_window()->label(), "pill");

    // set_main_window takes any window, and the main slot then reports that window's label, even
    // "pill".
    copy.set_main_window(app.window("pill"));
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "Stored main window reference"));
    EXPECT_EQ(manager.get_main_window()->label(), "pill");
}

TEST(WindowManagerPill, StaleReferenceIsClearedByTheGetterOnlyAndVisibilityIsFalse) {
    StateApp app({"pill"});
    WindowManager manager(app.handle());
    manager.set_pill_window(app.window("pill"));
    // Stored but not yet shown, the pill reads as not visible.
    EXPECT_FALSE(manager.is_pill_visible());
    ASSERT_TRUE(app.window("pill").show().ok());
    EXPECT_TRUE(manager.is_pill_visible());

    // Closing the window leaves the manager holding a reference to a window that no longer exists.
    ASSERT_TRUE(app.window("pill").close().ok());
    CapturedLog log;
    // The visibility check leaves the stale reference where it is …
    EXPECT_FALSE(manager.is_pill_visible());
    // lock_ignoring_poison reads the slot directly, so the test can see that the reference is
    // still stored.
    EXPECT_TRUE(manager.pill_window_slot()->lock_ignoring_poison()->has_value());
    EXPECT_FALSE(log.has(Level::Debug, kTarget, "Pill window reference is stale, clearing"));
    // … the getter clears it, once.
    EXPECT_FALSE(manager.get_pill_window().has_value());
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "Pill window reference is stale, clearing"));
    EXPECT_FALSE(manager.pill_window_slot()->lock_ignoring_poison()->has_value());
    // Emptying the captured lines means the next check sees only what the second getter call
    // writes.
    log.clear();
    EXPECT_FALSE(manager.get_pill_window().has_value());
    EXPECT_FALSE(log.has(Level::Debug, kTarget, "Pill window reference is stale, clearing"));
}

TEST(WindowManagerPill, FailedVisibilityQueryGivesFalseAndKeepsTheReference) {
    StateApp app({"pill"});
    WindowManager manager(app.handle());
    manager.set_pill_window(app.window("pill"));
    ASSERT_TRUE(app.window("pill").show().ok());
    // Makes the pill's next visibility query fail; the last check reads true again, so the fault
    // covers only that one query.
    app.backend().faults().fail("window.is_visible", "query refused", 1, "pill");
    EXPECT_FALSE(manager.is_pill_visible());
    // A failed query is not treated like a closed window: the getter still returns the stored
    // reference.
    EXPECT_TRUE(manager.get_pill_window().has_value());
    EXPECT_TRUE(manager.is_pill_visible());
}

// A poisoned slot makes each operation log an error carrying the poison text and then fall back.
// The getter gives nothing, visibility gives false, and the setter leaves the old window in place.
TEST(WindowManagerPoisonedSlots, LogAndFallBack) {
    StateApp app({"main", "pill"});
    const std::string poison = fw::kPoisonedLockText;

    {
        WindowManager manager(app.handle());
        manager.set_pill_window(app.window("pill"));
        // poison_for_test marks the slot's lock as poisoned while the slot still holds the pill.
        manager.pill_window_slot()->poison_for_test();
        CapturedLog log;
        EXPECT_FALSE(manager.get_pill_window().has_value());
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Pill window mutex is poisoned: " + poison));
        EXPECT_FALSE(manager.is_pill_visible());
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Pill window mutex is poisoned during visibility check: " + poison));
        manager.set_pill_window(app.window("main"));
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Failed to lock pill window mutex for storing window: " + poison));
        // The refused store left the pill reference in place, and lock_ignoring_poison can still
        // read it.
        EXPECT_EQ(manager.pill_window_slot()->lock_ignoring_poison()->value().label(), "pill");
    }
    {
        WindowManager manager(app.handle());
        // The constructor filled the main slot, so poisoning it leaves "main" stored.
        manager.main_window_slot()->poison_for_test();
        CapturedLog log;
        EXPECT_FALSE(manager.get_main_window().has_value());
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Main window mutex is poisoned: " + poison));
        manager.set_main_window(app.window("pill"));
        EXPECT_TRUE(log.has(Level::Error, kTarget, "Failed to lock main window mutex for storing window: " + poison));
        EXPECT_EQ(manager.main_window_slot()->lock_ignoring_poison()->value().label(), "main");
    }
}

// emit_to_window: which window the label names, whether it exists, and whether the event is
// one of the three critical ones. The window "toast" observes every delivery.
enum class Target { Present, Missing, Stale };

// One routing case: which label is emitted to, what state its window is in, and what the caller,
// the observer and the log should see.
struct RoutingCase {
    std::string name;
    std::string label;
    // Present makes and registers the window, Missing leaves it out, and Stale makes it and then
    // closes it before the emit.
    Target target;
    std::string event;
    fw::Json payload;
    std::optional<std::string> error;  // expected error text
    // Number of events of this name that the "toast" page records.
    std::size_t deliveries;            // to the observer
    // Log lines that must appear under the manager's target; other lines may appear as well.
    std::vector<std::pair<Level, std::string>> lines;
};

class EmitRouting : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(EmitRouting, DeliversFallsBackOrDrops) {
    const RoutingCase& c = GetParam();
    std::vector<std::string> windows = {"toast"};
    // "toast" is always created as the observer, and the label's own window is added unless it
    // should be missing or it is "toast" itself.
    if (c.target != Target::Missing && c.label != "toast") windows.push_back(c.label);
    StateApp app(windows);
    WindowManager manager(app.handle());
    // Only the pill has to be stored by hand; the constructor finds a "main" window, and a
    // dashboard is held in neither slot.
    if (c.target != Target::Missing && c.label == "pill") manager.set_pill_window(app.window("pill"));
    if (c.target == Target::Stale) {
        // Closing after the pill was stored leaves a stale reference in its slot.
        ASSERT_TRUE(app.window(c.label).close().ok());
    }

    CapturedLog log;
    const auto result = manager.emit_to_window(c.label, c.event, c.payload);
    // When an error is expected, its text must match exactly; otherwise the result must succeed,
    // and if it does not, its error text is printed.
    if (c.error) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), *c.error);
    } else {
        EXPECT_TRUE(result.ok()) << result.error();
    }
    const auto received = app.page("toast")->events_named(c.event);
    ASSERT_EQ(received.size(), c.deliveries);
    for (const auto& event : received) EXPECT_EQ(event.payload, c.payload);
    for (const auto& [level, line] : c.lines) EXPECT_TRUE(log.has(level, kTarget, line)) << line;
}

// The framework's rejection text for an event name containing a space; it is returned only when a
// window exists to emit to.
const std::string kBadName = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Builds the table. Each of the three labels gets every critical event present and missing, then a
// non-critical event and a badly named event in both states. The stale and unknown-label cases
// follow.
std::vector<RoutingCase> routing_cases() {
    std::vector<RoutingCase> cases;
    const std::vector<std::string> critical = {"recording-state-changed", "transcription-complete",
                                               "transcription-error"};
    for (const std::string label : {"main", "pill", "dashboard"}) {
        for (const auto& event : critical) {
            // A critical event to an existing window reaches the observer once, with a debug line
            // naming the window and the event.
            cases.push_back({label + "_present_" + event,
                             label,
                             Target::Present,
                             event,
                             {{"state", "idle"}},
                             std::nullopt,
                             1,
                             {{Level::Debug, "emit_to_window: window='" + label + "', event='" + event + "'"}}});
            // With no window, a critical event still goes out once application-wide and the call
            // succeeds; only the "not found" line is logged.
            cases.push_back({label + "_missing_" + event,
                             label,
                             Target::Missing,
                             event,
                             "text",
                             std::nullopt,
                             1,
                             {{Level::Debug, "Cannot emit '" + event + "' event - " + label + " window not found"}}});
        }
        // A non-critical event to an existing window is delivered, and no log line is required.
        cases.push_back(
            {label + "_present_noncritical", label, Target::Present, "audio-level", 0.25, std::nullopt, 1, {}});
        // With no window, a non-critical event is dropped: nothing is delivered, and the call
        // still succeeds.
        cases.push_back({label + "_missing_noncritical",
                         label,
                         Target::Missing,
                         "audio-level",
                         0.25,
                         std::nullopt,
                         0,
                         {{Level::Debug, "Cannot emit 'audio-level' event - " + label + " window not found"}}});
        // The framework rejects a name with a space when the window exists, so the error is
        // returned and nothing is delivered.
        cases.push_back({label + "_present_bad_name",
                         label,
                         Target::Present,
                         "bad event",
                         nullptr,
                         kBadName,
                         0,
                         {{Level::Debug, "Failed to emit 'bad event' event to " + label + " window: " + kBadName}}});
        // When the window is missing, the bad name is never passed on: the call succeeds, and
        // because "bad event" is not critical, no fallback is tried.
        cases.push_back({label + "_missing_bad_name",
                         label,
                         Target::Missing,
                         "bad event",
                         nullptr,
                         std::nullopt,
                         0,
                         {{Level::Debug, "Cannot emit 'bad event' event - " + label + " window not found"}}});
    }
    // A stale pill reference is found by the probe and treated as no window.
    cases.push_back({"pill_stale_critical",
                     "pill",
                     Target::Stale,
                     "transcription-error",
                     "failed",
                     std::nullopt,
                     1,
                     {{Level::Debug, "Pill window reference is stale, clearing"},
                      {Level::Debug, "Cannot emit 'transcription-error' event - pill window not found"}}});
    // A non-critical event to a stale pill is dropped after the same clearing, with no error.
    cases.push_back({"pill_stale_noncritical",
                     "pill",
                     Target::Stale,
                     "recording-started",
                     nullptr,
                     std::nullopt,
                     0,
                     {{Level::Debug, "Pill window reference is stale, clearing"}}});
    // The main reference gets no probe: the emit through it fails, a critical event then goes
    // out application-wide and the caller still gets the first error.
    cases.push_back({"main_stale_critical",
                     "main",
                     Target::Stale,
                     "transcription-complete",
                     "hello",
                     fw::kWindowNotFound,
                     1,
                     {{Level::Error, "[FLOW] Failed to emit critical event 'transcription-complete' to main window: " +
                                         std::string(fw::kWindowNotFound)}}});
    // Without the critical fallback, the failed emit through a stale main reference leaves the
    // error and no delivery.
    cases.push_back(
        {"main_stale_noncritical",
         "main",
         Target::Stale,
         "test-event",
         "hello",
         fw::kWindowNotFound,
         0,
         {{Level::Debug, "Failed to emit 'test-event' event to main window: " + std::string(fw::kWindowNotFound)}}});
    // The closed dashboard is simply not found, so the critical event falls back without an error.
    cases.push_back({"dashboard_stale_critical",
                     "dashboard",
                     Target::Stale,
                     "recording-state-changed",
                     "x",
                     std::nullopt,
                     1,
                     {{Level::Debug, "Cannot emit 'recording-state-changed' event - dashboard window not found"}}});
    // "toast" exists but is not one of the windows the manager routes to, so it counts as not
    // found; the critical fallback is what reaches the observer.
    cases.push_back({"unknown_label_critical",
                     "toast",
                     Target::Present,
                     "recording-state-changed",
                     "x",
                     std::nullopt,
                     1,
                     {{Level::Debug, "Cannot emit 'recording-state-changed' event - toast window not found"}}});
    return cases;
}

// gtest accepts only letters, digits and underscores in test names, so the hyphens in event names
// are replaced with underscores.
INSTANTIATE_TEST_SUITE_P(Table, EmitRouting, ::testing::ValuesIn(routing_cases()), [](const auto& param_info) {
    std::string name = param_info.param.name;
    for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

TEST(EmitRoutingUnsendable, BothEmitsOfACriticalEventFailAndTheFirstErrorIsReturned) {
    StateApp app({"toast", "pill"});
    WindowManager manager(app.handle());
    manager.set_pill_window(app.window("pill"));
    // The framework itself fails on a JSON string with invalid UTF-8, so the application-wide emit
    // fails as well as the window one.
    const fw::Json payload = std::string(kInvalidUtf8);
    // The framework's own error for this payload, used as the expected error text.
    const auto framework_error = app.handle().emit("transcription-error", payload);
    ASSERT_FALSE(framework_error.ok());

    CapturedLog log;
    const auto result = manager.emit_to_window("pill", "transcription-error", payload);
    ASSERT_FALSE(result.ok());
    // Both attempts fail, and the returned error is the first one, from the pill window.
    EXPECT_EQ(result.error(), framework_error.error());
    EXPECT_TRUE(log.has(
        Level::Error, kTarget,
        "[FLOW] Failed to emit critical event 'transcription-error' to pill window: " + framework_error.error()));
    EXPECT_TRUE(log.has(Level::Error, kTarget, "Also failed app-wide emission: " + framework_error.error()));
    // Neither attempt delivered anything to the observer.
    EXPECT_TRUE(app.page("toast")->events().empty());

    // Without the window only the application-wide emit is tried, and its failure is logged.
    log.clear();
    const auto missing = manager.emit_to_window("main", "transcription-error", payload);
    // With no window there is no first error, so the call reports success even though the fallback
    // failed; the log line is worded differently from the two-failure case.
    EXPECT_TRUE(missing.ok());
    EXPECT_TRUE(log.has(Level::Error, kTarget, "App-wide emission also failed: " + framework_error.error()));
}

// calculate_pill_position: the main window's monitor, else the primary one, else (100, 400).
struct PositionCase {
    std::string name;
    bool with_main;
    std::vector<fw::Monitor> monitors;
    // Makes the main window's monitor query fail once, which sends the calculation to the primary
    // monitor.
    bool fail_main_monitor_query;
    PillPosition expected;
    std::vector<std::pair<Level, std::string>> lines;
};

class PillPositionCalculation : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PillPositionCalculation, CentresThePillAboveTheBottomEdge) {
    const PositionCase& c = GetParam();
    // The "main" window is created only when the case asks for it; otherwise a lone "pill" window
    // leaves the app without a main window, and the monitors list is what the app reports.
    StateApp app(c.with_main ? std::vector<std::string>{"main"} : std::vector<std::string>{"pill"}, c.monitors, true);
    WindowManager manager(app.handle());
    if (c.fail_main_monitor_query) app.backend().faults().fail("window.current_monitor", "no monitor info", 1, "main");
    CapturedLog log;
    EXPECT_EQ(manager.calculate_pill_position(), c.expected);
    for (const auto& [level, line] : c.lines) EXPECT_TRUE(log.has(level, kTarget, line)) << line;
}

// The expected positions fit x = (logical width - 120) / 2 and y = logical height - 70, where the
// logical size is the physical size divided by the scale. So 1920x1080 at 1.5 is 1280x720, giving
// ((1280 - 120) / 2, 720 - 70) = (580, 650). An odd logical width gives half pixels: 1366x768 at
// 2.0 becomes 683x384 and (281.5, 314). With no monitor at all the fixed (100, 400) is used, and
// the log lines tell which path was taken.
INSTANTIATE_TEST_SUITE_P(
    Table, PillPositionCalculation,
    ::testing::Values(PositionCase{"ScaledMonitor",
                                   true,
                                   {test::monitor(1920, 1080, 1.5)},
                                   false,
                                   {580, 650},
                                   {{Level::Info, "Calculated pill position: (580, 650) on 1280x720 screen"}}},
                      PositionCase{"UnscaledMonitor",
                                   true,
                                   {test::monitor(1920, 1080, 1.0)},
                                   false,
                                   {900, 1010},
                                   {{Level::Info, "Calculated pill position: (900, 1010) on 1920x1080 screen"}}},
                      PositionCase{"HalfPixels",
                                   true,
                                   {test::monitor(1366, 768, 2.0)},
                                   false,
                                   {281.5, 314},
                                   {{Level::Info, "Calculated pill position: (281.5, 314) on 683x384 screen"}}},
                      PositionCase{"MainMonitorQueryFails",
                                   true,
                                   {test::monitor(1920, 1080, 1.0)},
                                   true,
                                   {900, 1010},
                                   {{Level::Warn, "Could not get monitor from main window, trying primary monitor"},
                                    {Level::Info, "Using primary monitor: (900, 1010) on 1920x1080 screen"}}},
                      PositionCase{"MainWithoutAnyMonitor",
                                   true,
                                   {},
                                   false,
                                   {100, 400},
                                   {{Level::Warn, "Could not get monitor from main window, trying primary monitor"},
                                    {Level::Error, "Could not get any monitor, using safe defaults"}}},
                      PositionCase{
                          "NoMainWindow",
                          false,
                          {test::monitor(2560, 1440, 2.0)},
                          false,
                          {580, 650},
                          {{Level::Warn, "Main window not available, using app handle to get primary monitor"},
                           {Level::Info, "Using primary monitor (no main window): (580, 650) on 1280x720 screen"}}},
                      PositionCase{"NoMainNoMonitor",
                                   false,
                                   {},
                                   false,
                                   {100, 400},
                                   {{Level::Error, "Could not get any monitor info, using safe defaults"}}}),
    [](const auto& param_info) { return param_info.param.name; });

// get_pill_position: a saved [x, y] of two numbers wins; anything else gives the calculation.
TEST(SavedPillPosition, OnlyAnArrayOfTwoNumbersCounts) {
    struct Case {
        std::optional<fw::Json> saved;
        std::optional<PillPosition> expected;  // none: the calculated position
    };
    // Only an array of exactly two numbers counts, whether integers, unsigned values, fractions or
    // negatives. A short or long array, a string element, an object, null or an absent key all
    // fall back to the calculation.
    const std::vector<Case> cases = {
        {fw::Json::array({300, 200}), PillPosition{300, 200}},
        {fw::Json::array({300.5, -20}), PillPosition{300.5, -20}},
        {fw::Json::array({5000u, 7000u}), PillPosition{5000, 7000}},
        {fw::Json::array({300}), std::nullopt},
        {fw::Json::array({300, 200, 1}), std::nullopt},
        {fw::Json::array({"300", 200}), std::nullopt},
        {fw::Json{{"x", 300}, {"y", 200}}, std::nullopt},
        {fw::Json(nullptr), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // One 1920x1080 monitor at scale 1 makes the calculated fallback (900, 1010).
    StateApp app({"main"}, {test::monitor(1920, 1080, 1.0)}, true);
    WindowManager manager(app.handle());
    // The manager reads "pill_position" from this same "settings" store, so each write here is
    // seen by the next get_pill_position.
    auto store = app.handle().stores().open("settings");
    ASSERT_TRUE(store.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved ? c.saved->dump() : "absent");
        if (c.saved) {
            store.value()->set("pill_position", *c.saved);
        } else {
            // Each iteration overwrites or removes the key, so no case depends on the one before
            // it.
            store.value()->remove("pill_position");
        }
        CapturedLog log;
        const auto position = manager.get_pill_position();
        if (c.expected) {
            EXPECT_EQ(position, *c.expected);
            // The saved position is logged through format_number, so (300, 200) reads "(300, 200)"
            // and (300.5, -20) reads "(300.5, -20)".
            EXPECT_TRUE(log.has(Level::Info, kTarget,
                                "Using saved pill position: (" + format_number(c.expected->x) + ", " +
                                    format_number(c.expected->y) + ")"));
        } else {
            EXPECT_EQ(position, (PillPosition{900, 1010}));
            EXPECT_TRUE(log.has(Level::Info, kTarget, "No saved position, using default center-bottom"));
        }
    }
}

// A store that fails to open is treated as if no position were saved, and its error text stays out
// of the log.
TEST(SavedPillPosition, AStoreThatCannotBeOpenedCountsAsNoSavedPosition) {
    StateApp app({"main"}, {test::monitor(1920, 1080, 1.5)}, true);
    WindowManager manager(app.handle());
    app.backend().faults().fail("store.open", "disk gone", 1, "settings");
    CapturedLog log;
    // At scale 1.5 the fallback is (580, 650), the same as in the scaled table case.
    EXPECT_EQ(manager.get_pill_position(), (PillPosition{580, 650}));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "No saved position, using default center-bottom"));
    EXPECT_FALSE(log.sink().contains("disk gone"));
}

// Whole numbers print without a fractional part, negatives keep their sign, and a half keeps one
// decimal.
TEST(FormatNumber, ShortestForm) {
    EXPECT_EQ(format_number(900.0), "900");
    EXPECT_EQ(format_number(659.5), "659.5");
    EXPECT_EQ(format_number(-20.0), "-20");
}

}  // namespace
}  // namespace tavrin
