// AppState: its cells at creation, the window-manager slot, the HTTP client fallback, and
// emit_window_event in front of the window manager's routing.
#include <gtest/gtest.h>

#include <string>

#include "state/emit.hpp"
#include "state/app_state.hpp"
#include "state_fixture.hpp"

namespace tavrin {
namespace {

using fw::log::Level;
using test::CapturedLog;
using test::StateApp;

// The root log target, used for AppState's own error lines.
constexpr const char* kAppTarget = "tavrin_app_lib";

// A fresh AppState holds no hotkeys, kept transcription, window manager or cached recording
// config. It starts Idle in Toggle mode with no cancel raised. Its HTTP client has a 10 s connect
// time-out, a 30 s request time-out and 5 idle connections per host.
TEST(AppStateCreation, CellsStartEmptyFalseIdleOrToggle) {
    auto app_state = state::AppState::create();
    EXPECT_EQ(state::get_recording_state(*app_state), RecordingState::Idle);
    EXPECT_FALSE(app_state->recording_hotkey->lock().value()->has_value());
    EXPECT_FALSE(app_state->dictations->kept_transcription().has_value());
    EXPECT_EQ(*app_state->active_recording_mode->lock().value(), state::RecordingMode::Toggle);
    EXPECT_FALSE(app_state->push_to_talk_hotkey->lock().value()->has_value());
    EXPECT_FALSE(app_state->dictations->cancel_raised());
    EXPECT_FALSE(app_state->get_window_manager().has_value());
    EXPECT_FALSE(app_state->recording_config_cache->read([](const auto& entry) { return entry.has_value(); }));
    ASSERT_TRUE(app_state->http_client);
    const auto& options = app_state->http_client->options();
    EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(options.request_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options.max_idle_per_host, 5u);
}

TEST(AppStateCreation, AClientThatCannotBeBuiltIsReplacedByTheDefaultOne) {
    CapturedLog log;
    // create takes a factory for the client; this factory asks for a negative connect time-out, so
    // building fails.
    auto app_state = state::AppState::create([] {
        auto options = services::HttpClient::shared_client_options();
        options.connect_timeout = std::chrono::milliseconds(-1);
        return services::HttpClient::build(options);
    });
    ASSERT_TRUE(app_state->http_client);
    // The fallback client has zero for both time-outs, unlike the 10 s and 30 s of the shared
    // options. The build error's text appears in the logged line.
    EXPECT_EQ(app_state->http_client->options().connect_timeout, std::chrono::milliseconds(0));
    EXPECT_EQ(app_state->http_client->options().request_timeout, std::chrono::milliseconds(0));
    EXPECT_TRUE(log.has(Level::Error, kAppTarget,
                        "Failed to create HTTP client with custom settings: connect time-out must not be negative. "
                        "Using default client."));
}

// Each cell is held through its own shared pointer, so copies taken out keep working after the
// AppState itself is released.
TEST(AppStateCells, EachCellIsSharedOnItsOwn) {
    auto app_state = state::AppState::create();
    auto dictations = app_state->dictations;
    auto hotkey = app_state->recording_hotkey;
    app_state.reset();
    dictations->raise_cancel();
    *hotkey->lock().value() = fw::Shortcut{fw::kModControl, "Space"};
    EXPECT_TRUE(dictations->cancel_raised());
    EXPECT_EQ(hotkey->lock().value()->value().key, "Space");
}

TEST(WindowManagerSlot, SecondManagerReplacesTheFirstAndEarlierCopiesKeepWorking) {
    StateApp app({"main", "pill", "toast"});
    auto& app_state = app.app_state();
    // set_window_manager stores a copy of the manager it is given; earlier stands for a caller
    // that took a copy before the slot was replaced.
    app_state.set_window_manager(WindowManager(app.handle()));
    auto earlier = app_state.get_window_manager();
    ASSERT_TRUE(earlier.has_value());

    WindowManager second(app.handle());
    second.set_pill_window(app.window("pill"));
    app_state.set_window_manager(second);
    auto now = app_state.get_window_manager();
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->get_pill_window().has_value());
    // The earlier copy still has its own slots: no pill there, but it still routes.
    EXPECT_FALSE(earlier->get_pill_window().has_value());
    EXPECT_TRUE(earlier->emit_to_window("main", "test-event", "hi").ok());
    EXPECT_EQ(app.count_events("toast", "test-event"), 1u);
    // A copy taken from the slot shares the stored manager's references.
    now->set_pill_window(app.window("toast"));
    EXPECT_EQ(app_state.get_window_manager()->get_pill_window()->label(), "toast");
}

TEST(WindowManagerSlot, PoisonedSlotLogsAndFallsBack) {
    StateApp app({"main"});
    auto& app_state = app.app_state();
    WindowManager first(app.handle());
    first.set_main_window(app.window("main"));
    app_state.set_window_manager(first);
    app_state.window_manager_slot->poison_for_test();

    // While the lock is poisoned, get_window_manager logs the error with the poison text and
    // answers empty.
    CapturedLog log;
    EXPECT_FALSE(app_state.get_window_manager().has_value());
    EXPECT_TRUE(log.has(Level::Error, kAppTarget,
                        std::string("Failed to acquire window manager lock: ") + fw::kPoisonedLockText));
    // set_window_manager also logs and gives up rather than overwriting the slot.
    app_state.set_window_manager(WindowManager(app.handle()));
    EXPECT_TRUE(log.has(Level::Error, kAppTarget, "Failed to acquire window manager lock"));
    // The given manager was dropped: the slot still holds the first one.
    auto held = app_state.window_manager_slot->lock_ignoring_poison();
    ASSERT_TRUE(held->has_value());
    // An equal main_window_slot shows the held manager is still the first one, not the one just
    // passed in.
    EXPECT_EQ(held->value().main_window_slot(), first.main_window_slot());
}

TEST(EmitWindowEvent, RefusesBeforeTheManagerIsStoredWhateverTheLabel) {
    StateApp app({"main", "pill", "toast"});
    // Known and unknown labels get the same answer before a manager is stored, so the missing
    // manager is reported ahead of any label check.
    for (const std::string label : {"main", "pill", "dashboard", "toast", "nowhere"}) {
        SCOPED_TRACE(label);
        auto sent = emit_window_event_empty(app.handle(), label, "recording-started");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), "WindowManager not initialized");
    }
    EXPECT_TRUE(app.page("toast")->events().empty());
}

// The main, pill and dashboard labels are accepted. Each helper sends one payload kind: number,
// JSON value, text or none. The toast page receives all four in order, the empty one as null.
TEST(EmitWindowEvent, PayloadKindsAndLabels) {
    StateApp app({"main", "pill", "dashboard", "toast"});
    WindowManager manager(app.handle());
    manager.set_pill_window(app.window("pill"));
    app.app_state().set_window_manager(manager);
    auto toast = app.page("toast");

    ASSERT_TRUE(emit_window_event_number(app.handle(), "pill", "audio-level", 0.5).ok());
    ASSERT_TRUE(emit_window_event(app.handle(), "pill", "test-event", fw::Json{{"a", 1}}).ok());
    ASSERT_TRUE(emit_window_event_text(app.handle(), "dashboard", "ai-access-required",
                                       "Invalid Credentials to use voice features")
                    .ok());
    ASSERT_TRUE(emit_window_event_empty(app.handle(), "main", "recording-started").ok());
    const auto events = toast->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, "audio-level");
    EXPECT_EQ(events[0].payload, fw::Json(0.5));
    EXPECT_EQ(events[1].payload, (fw::Json{{"a", 1}}));
    EXPECT_EQ(events[2].payload, fw::Json("Invalid Credentials to use voice features"));
    EXPECT_TRUE(events[3].payload.is_null());

    // Labels are matched exactly: toast and onboarding are not routable, "Pill" differs in case,
    // and the empty label is unknown too. None of these sends anything.
    for (const std::string label : {"toast", "onboarding", "Pill", ""}) {
        SCOPED_TRACE(label);
        auto sent = emit_window_event_empty(app.handle(), label, "recording-state-changed");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), "Unknown window: " + label);
    }
    EXPECT_EQ(toast->events().size(), 4u);
}

TEST(EmitWindowEvent, APayloadThatIsNotJsonIsRefusedBeforeSending) {
    StateApp app({"pill", "toast"});
    WindowManager manager(app.handle());
    manager.set_pill_window(app.window("pill"));
    app.app_state().set_window_manager(manager);
    // "\xc3(" is ill-formed UTF-8, so the text cannot become JSON, and the helper fails before
    // sending.
    auto sent = emit_window_event_text(app.handle(), "pill", "transcription-empty", "bad \xc3(");
    ASSERT_FALSE(sent.ok());
    // rfind from position 0 checks that the error starts with the prefix.
    EXPECT_EQ(sent.error().rfind("Failed to serialize payload: ", 0), 0u) << sent.error();
    EXPECT_TRUE(app.page("toast")->events().empty());
}

// The manager has no pill window set. transcription-complete still reaches the pages while
// audio-level is dropped, and both calls report success.
TEST(EmitWindowEvent, CriticalEventThroughAMissingPillStillReachesThePages) {
    StateApp app({"toast"});
    app.app_state().set_window_manager(WindowManager(app.handle()));
    EXPECT_TRUE(emit_window_event(app.handle(), "pill", "transcription-complete", "done").ok());
    EXPECT_TRUE(emit_window_event_number(app.handle(), "pill", "audio-level", 0.1).ok());
    EXPECT_EQ(app.count_events("toast", "transcription-complete"), 1u);
    EXPECT_EQ(app.count_events("toast", "audio-level"), 0u);
}

}  // namespace
}  // namespace tavrin
