// The global hotkey handler on the headless backend: which key events start, stop or cancel a
// dictation in toggle and push-to-talk mode, the failures of a start, the double Escape with
// its 3-second window on virtual time, and key events that arrive while a start is under way.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/dictation_steps.hpp"
#include "shell/hotkey_handler.hpp"
#include "state/recording_mode.hpp"
#include "support/flow_steps.hpp"

namespace tavrin::test {
namespace {

using fw::log::Level;
using state::RecordingMode;
// The log target whose messages the handler's decisions are read from.
constexpr const char* kApp = "tavrin_app_lib";

// Parses the accelerator text when the constants below are initialised, before any test runs.
fw::Shortcut shortcut(const char* text) { return fw::parse_accelerator(text).value(); }
const fw::Shortcut kRecordingKey = shortcut("CommandOrControl+Shift+Space");
const fw::Shortcut kPushToTalkKey = shortcut("Alt+Space");
const fw::Shortcut kOtherKey = shortcut("Alt+KeyQ");

enum class Key { Recording, PushToTalk, Other };
// Key::Other breaks out of the switch and shares the fall-back return with any value not listed.
const fw::Shortcut& key_of(Key key) {
    switch (key) {
        case Key::Recording: return kRecordingKey;
        case Key::PushToTalk: return kPushToTalkKey;
        case Key::Other: break;
    }
    return kOtherKey;
}

// The application with the handler installed and its hotkeys registered and stored, as
// start-up leaves them.
class HotkeyApp : public RecordingApp {
public:
    // Installs handle_global_shortcut before the keys are registered, and throws when any
    // registration fails, so no test runs with a missing key. It then writes both hotkeys and the
    // mode into the application state, which is where the handler reads them to classify each
    // event.
    explicit HotkeyApp(RecordingMode mode = RecordingMode::Toggle, RecordingAppOptions options = {})
        : RecordingApp(std::move(options)) {
        handle().global_shortcuts().set_handler(handle_global_shortcut);
        for (const auto* key : {&kRecordingKey, &kPushToTalkKey, &kOtherKey}) {
            if (auto registered = handle().global_shortcuts().register_shortcut(*key); !registered) {
                throw std::runtime_error(registered.error());
            }
        }
        *app_state().recording_hotkey->lock().value() = kRecordingKey;
        *app_state().push_to_talk_hotkey->lock().value() = kPushToTalkKey;
        *app_state().active_recording_mode->lock().value() = mode;
    }
    // The handler has run when these return: the backend waits for the main thread.
    void press(Key key) { backend().press(key_of(key)); }
    // Release events reach the handler as well; toggle mode decides nothing on them.
    void release(Key key) { backend().release(key_of(key)); }
    // Sends a press or a release, so table-driven tests can replay either.
    void event(Key key, fw::ShortcutState state) { state == fw::ShortcutState::Pressed ? press(key) : release(key); }
    // Escape is taken only while a recording runs; tests that force the flow take it here.
    void take_escape() { (void)handle().global_shortcuts().register_shortcut(escape()); }
    // These reach the handler only when Escape is registered, through a recording start or
    // take_escape.
    void press_escape() { backend().press(escape()); }
    void release_escape() { backend().release(escape()); }

    // Both read the double-Escape state that the handler keeps: whether a first press is pending,
    // and the handle of the window's timeout, if one is kept.
    bool first_escape_seen() { return decider().escape().first_seen(); }
    std::optional<fw::TaskHandle> stored_escape_timeout() { return decider().escape().kept_timeout(); }
};

// What the handler itself decided, without what its tasks or the flow log meanwhile.
std::vector<std::string> handler_decisions(const CapturedLog& log) {
    // The start, stop and push-to-talk lines are matched whole. The ignored-hotkey and
    // other-shortcut lines are matched by prefix below, because they end with a state or key name.
    // Lines come out in the order they were logged.
    static const std::vector<std::string> exact = {
        "Toggle: Starting recording via hotkey",
        "Toggle: Stopping recording via hotkey",
        "PTT: Key pressed",
        "PTT: Starting recording",
        "PTT: Key released",
        "PTT: Stopping recording",
    };
    std::vector<std::string> out;
    for (const auto& message : log.messages(kApp)) {
        bool decision = message.starts_with("Toggle: Ignoring hotkey in state ") ||
                        message.starts_with("Non-recording shortcut triggered: ");
        for (const auto& line : exact) decision |= message == line;
        if (decision) out.push_back(message);
    }
    return out;
}

// Each case uses a fresh application, forces the flow, sends one event and compares the decisions.
// In toggle mode a press of the recording key starts from Idle or Error, stops from Starting or
// Recording, and is ignored in the later states. Releases, and the push-to-talk key, decide
// nothing. In push-to-talk mode either key acts: a press starts only from Idle or Error, and a
// release stops only from Starting or Recording.
TEST(HotkeyHandler, TheModeTheKeyItsStateAndTheFlowDecideWhatStartsOrStops) {
    using enum fw::ShortcutState;
    struct Case {
        const char* name;
        RecordingMode mode;
        Key key;
        fw::ShortcutState state;
        RecordingState flow;
        std::vector<std::string> decisions;
    };
    const std::vector<Case> cases = {
        {"toggle press in Idle",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::Idle,
         {"Toggle: Starting recording via hotkey"}},
        {"toggle press in Error",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::Error,
         {"Toggle: Starting recording via hotkey"}},
        {"toggle press in Starting",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::Starting,
         {"Toggle: Stopping recording via hotkey"}},
        {"toggle press in Recording",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::Recording,
         {"Toggle: Stopping recording via hotkey"}},
        {"toggle press in Stopping",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::Stopping,
         {"Toggle: Ignoring hotkey in state Stopping"}},
        {"toggle press in Transcribing",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::Transcribing,
         {"Toggle: Ignoring hotkey in state Transcribing"}},
        {"toggle press in ExecutingAction",
         RecordingMode::Toggle,
         Key::Recording,
         Pressed,
         RecordingState::ExecutingAction,
         {"Toggle: Ignoring hotkey in state ExecutingAction"}},
        {"toggle release while recording",
         RecordingMode::Toggle,
         Key::Recording,
         Released,
         RecordingState::Recording,
         {}},
        {"toggle release in Idle", RecordingMode::Toggle, Key::Recording, Released, RecordingState::Idle, {}},
        {"push-to-talk key in toggle mode, press",
         RecordingMode::Toggle,
         Key::PushToTalk,
         Pressed,
         RecordingState::Idle,
         {}},
        {"push-to-talk key in toggle mode, release",
         RecordingMode::Toggle,
         Key::PushToTalk,
         Released,
         RecordingState::Recording,
         {}},
        {"push-to-talk press in Idle",
         RecordingMode::PushToTalk,
         Key::PushToTalk,
         Pressed,
         RecordingState::Idle,
         {"PTT: Key pressed", "PTT: Starting recording"}},
        {"recording key as push-to-talk, press in Error",
         RecordingMode::PushToTalk,
         Key::Recording,
         Pressed,
         RecordingState::Error,
         {"PTT: Key pressed", "PTT: Starting recording"}},
        {"push-to-talk press in Stopping",
         RecordingMode::PushToTalk,
         Key::PushToTalk,
         Pressed,
         RecordingState::Stopping,
         {"PTT: Key pressed"}},
        {"push-to-talk press while recording",
         RecordingMode::PushToTalk,
         Key::PushToTalk,
         Pressed,
         RecordingState::Recording,
         {"PTT: Key pressed"}},
        {"push-to-talk release while recording",
         RecordingMode::PushToTalk,
         Key::PushToTalk,
         Released,
         RecordingState::Recording,
         {"PTT: Key released", "PTT: Stopping recording"}},
        {"recording key as push-to-talk, release in Starting",
         RecordingMode::PushToTalk,
         Key::Recording,
         Released,
         RecordingState::Starting,
         {"PTT: Key released", "PTT: Stopping recording"}},
        {"push-to-talk release in Transcribing",
         RecordingMode::PushToTalk,
         Key::PushToTalk,
         Released,
         RecordingState::Transcribing,
         {"PTT: Key released"}},
        // The start task has not yet moved the flow out of Idle: nothing to stop.
        {"push-to-talk release in Idle",
         RecordingMode::PushToTalk,
         Key::PushToTalk,
         Released,
         RecordingState::Idle,
         {"PTT: Key released"}},
        {"another shortcut in toggle mode",
         RecordingMode::Toggle,
         Key::Other,
         Pressed,
         RecordingState::Idle,
         {"Non-recording shortcut triggered: alt+KeyQ"}},
        {"another shortcut in push-to-talk mode",
         RecordingMode::PushToTalk,
         Key::Other,
         Released,
         RecordingState::Recording,
         {"Non-recording shortcut triggered: alt+KeyQ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyApp app(c.mode);
        app.force_flow(c.flow);
        CapturedLog log;
        app.event(c.key, c.state);
        EXPECT_EQ(handler_decisions(log), c.decisions);
        // Every event, whatever it decides, first logs the key's text and its state at Debug.
        EXPECT_TRUE(log.has(Level::Debug, kApp,
                            "Global shortcut triggered: " + key_of(c.key).to_string() +
                                " - State: " + (c.state == Pressed ? "Pressed" : "Released")));
        // Let the spawned start or stop finish before the application goes.
        EXPECT_TRUE(app.handle().runtime().wait_idle());
        // Only a single ignored toggle press is checked further, since a start or stop moves the
        // flow on its own tasks.
        if (c.decisions.size() != 1 || !c.decisions[0].starts_with("Toggle: Ignoring")) continue;
        // An ignored press changes nothing.
        EXPECT_EQ(app.flow(), c.flow);
        // No state was announced to the pages either.
        EXPECT_TRUE(app.announced_states().empty());
    }
}

// Runs one dictation per case: the start event, five seconds of speech of which two are played,
// and the stop event. The stop must turn the recorder off, hand exactly one recording to the
// transcription and leave exactly one capture stream built, with no start or stop error logged.
TEST(HotkeyHandler, AStartEventRecordsAndTheStopEventEndsTheRecording) {
    struct Case {
        const char* name;
        RecordingMode mode;
        Key key;
        fw::ShortcutState stop_event;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"toggle: press, press again", RecordingMode::Toggle, Key::Recording, fw::ShortcutState::Pressed, "Toggle"},
        {"push-to-talk key: hold, let go", RecordingMode::PushToTalk, Key::PushToTalk, fw::ShortcutState::Released,
         "PTT"},
        {"recording key as push-to-talk: hold, let go", RecordingMode::PushToTalk, Key::Recording,
         fw::ShortcutState::Released, "PTT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyApp app(c.mode);
        CapturedLog log;
        app.capture().set_script(seconds(speech(), 5));
        app.press(c.key);
        const std::string prefix = c.prefix;
        ASSERT_TRUE(
            eventually([&] { return log.has(Level::Info, kApp, prefix + ": Recording started successfully"); }));
        // Read once the success line is logged, the flow must already be Recording.
        EXPECT_EQ(app.flow(), RecordingState::Recording);
        ASSERT_TRUE(app.capture().wait_streaming());
        EXPECT_TRUE(app.recorder_is_recording());
        app.play_seconds(2);

        // The stop event is a second press in toggle mode and the release in push-to-talk mode.
        app.event(c.key, c.stop_event);
        ASSERT_TRUE(
            eventually([&] { return log.has(Level::Info, kApp, prefix + ": Recording stopped successfully"); }));
        EXPECT_FALSE(app.recorder_is_recording());
        // The recording goes to the transcription, which runs as a task of its own.
        EXPECT_TRUE(eventually([&] { return app.transcription.taken().size() == 1u; }));
        EXPECT_EQ(app.capture().streams_built(), 1u);
        EXPECT_FALSE(log.any_contains("Error starting recording"));
        EXPECT_FALSE(log.any_contains("Error stopping recording"));
    }
}

// Empty credentials make the start fail with kInvalidCredentialsError. The flow moves to Error,
// and the only announced state is "error:" followed by that message. Error is a state from which a
// press starts, so restoring the credentials is enough for the next press to record.
TEST(HotkeyHandler, AFailedStartMovesTheFlowToErrorAndTheNextPressStartsAgain) {
    struct Case {
        RecordingMode mode;
        Key key;
        const char* prefix;
    };
    for (const auto& c : {Case{RecordingMode::Toggle, Key::Recording, "Toggle"},
                          Case{RecordingMode::PushToTalk, Key::PushToTalk, "PTT"}}) {
        SCOPED_TRACE(c.prefix);
        HotkeyApp app(c.mode);
        CapturedLog log;
        app.auth().replace_credentials({});
        const std::string failure =
            std::string(c.prefix) + ": Error starting recording: " + commands::kInvalidCredentialsError;

        app.press(c.key);
        ASSERT_TRUE(eventually([&] { return log.has(Level::Error, kApp, failure); }));
        ASSERT_TRUE(app.heard_flow_at(RecordingState::Error));
        EXPECT_EQ(app.flow(), RecordingState::Error);
        EXPECT_EQ(app.announced_states(),
                  std::vector<std::string>{std::string("error:") + commands::kInvalidCredentialsError});
        EXPECT_FALSE(log.any_contains("Recording started successfully"));

        // Error allows a start: with the credentials back, the next press records.
        app.auth().replace_credentials(kCompleteTokens);
        // The release lets the push-to-talk key go down afresh. Per the decision table it stops
        // nothing in Error, and it decides nothing in toggle mode.
        app.release(c.key);
        app.press(c.key);
        const std::string started = std::string(c.prefix) + ": Recording started successfully";
        ASSERT_TRUE(eventually([&] { return log.has(Level::Info, kApp, started); }));
        EXPECT_EQ(app.flow(), RecordingState::Recording);
    }
}

// A voice action keeps Escape as its cancel key too, and so does the stop's own moment.
TEST(HotkeyHandler, EscapeActsOnlyOnAPressWhileRecordingStoppingTranscribingOrRunningAnAction) {
    // Builds two cases for each state in kAllRecordingStates. A press in Recording, Stopping,
    // Transcribing or ExecutingAction arms the cancel: a pending first press, a kept timeout, one
    // esc-first-press event and its Info line. A release, and a press in any other state, arms
    // nothing.
    struct Case {
        RecordingState flow;
        fw::ShortcutState state;
        bool arms;
    };
    std::vector<Case> cases;
    for (auto flow : kAllRecordingStates) {
        const bool acts = flow == RecordingState::Recording || flow == RecordingState::Stopping ||
                          flow == RecordingState::Transcribing || flow == RecordingState::ExecutingAction;
        cases.push_back({flow, fw::ShortcutState::Pressed, acts});
        cases.push_back({flow, fw::ShortcutState::Released, false});
    }
    for (const auto& c : cases) {
        const bool pressed = c.state == fw::ShortcutState::Pressed;
        SCOPED_TRACE(std::string(log_name(c.flow)) + (pressed ? " press" : " release"));
        HotkeyApp app;
        app.force_flow(c.flow);
        // Forcing the flow does not register Escape, so it is taken by hand here.
        app.take_escape();
        CapturedLog log;
        pressed ? app.press_escape() : app.release_escape();

        // Logged for every Escape event, before its state or the flow is looked at.
        EXPECT_TRUE(log.has(Level::Info, kApp, "ESC key detected in global handler"));
        EXPECT_EQ(app.first_escape_seen(), c.arms);
        EXPECT_EQ(app.stored_escape_timeout().has_value(), c.arms);
        EXPECT_EQ(app.events("esc-first-press").size(), c.arms ? 1u : 0u);
        EXPECT_EQ(log.has(Level::Info, kApp, "First ESC press detected during recording"), c.arms);
        if (pressed) {
            // A press logs the flow it is judged by. A release is dropped before the flow is read.
            EXPECT_TRUE(log.has(Level::Debug, kApp, std::string("Current recording state: ") + log_name(c.flow)));
        } else {
            EXPECT_TRUE(log.has(Level::Debug, kApp, "Ignoring ESC event since it is not a key press: Released"));
            EXPECT_FALSE(log.any_contains("Current recording state"));
        }
        // Nothing else is started: no hint timer, no cancel.
        if (!c.arms) {
            EXPECT_EQ(app.handle().runtime().running_tasks(), 0u);
        }
    }
}

// Starting a recording registers Escape. The first press emits the hint event and keeps a timeout.
// The second, within the window, hides the toast, clears the pending press and aborts that
// timeout, so its expiry line never appears. The cancel then leaves the flow at Idle with the
// recorder off and Escape given back, and the recording never reaches the transcription.
TEST(HotkeyHandler, ASecondEscapeWithinThreeSecondsCancelsTheRecording) {
    HotkeyApp app;
    CapturedLog log;
    app.capture().set_script(seconds(speech(), 5));
    app.press(Key::Recording);
    ASSERT_TRUE(eventually([&] { return log.has(Level::Info, kApp, "Toggle: Recording started successfully"); }));
    ASSERT_TRUE(app.capture().wait_streaming());
    ASSERT_TRUE(app.escape_registered());

    app.press_escape();
    EXPECT_TRUE(app.first_escape_seen());
    EXPECT_EQ(app.events("esc-first-press"), std::vector<fw::Json>{fw::Json("Press ESC again to cancel")});
    // The hint is shown on a task of its own: showing waits for the main thread.
    EXPECT_TRUE(eventually([&] { return log.has(Level::Info, kApp, "Toast window shown for ESC feedback"); }));
    EXPECT_TRUE(app.visible("toast"));
    // Copied before the second press, which drops the kept handle.
    auto timeout = app.stored_escape_timeout();
    ASSERT_TRUE(timeout.has_value());

    app.press_escape();
    EXPECT_TRUE(log.has(Level::Info, kApp, "Second ESC press detected, cancelling recording"));
    EXPECT_FALSE(app.visible("toast"));
    EXPECT_FALSE(app.first_escape_seen());
    // join returns once the aborted task has ended.
    EXPECT_TRUE(timeout->join());
    EXPECT_TRUE(timeout->is_aborted());
    EXPECT_FALSE(log.has(Level::Debug, kApp, "ESC timeout expired, resetting state"));

    EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Idle && !app.recorder_is_recording(); }));
    EXPECT_TRUE(eventually([&] { return !app.escape_registered(); }));
    EXPECT_TRUE(app.transcription.taken().empty());
    EXPECT_FALSE(log.any_contains("Failed to cancel recording"));
}

// With a gap of 2999 ms the second press still cancels; with 3000 ms the window has closed, so the
// window is shorter than three seconds. The toast hides on its own at 2000 ms. After an expiry the
// next press counts as a first press, with a new hint event and a new timeout, and the recording
// goes on.
TEST(HotkeyHandler, TheSecondPressWindowClosesThreeSecondsAfterTheFirstPress) {
    struct Case {
        std::chrono::milliseconds gap;
        bool cancels;
    };
    for (const auto& c : {Case{1000ms, true}, Case{2999ms, true}, Case{3000ms, false}, Case{4000ms, false}}) {
        SCOPED_TRACE(c.gap.count());
        HotkeyApp app;
        app.force_flow(RecordingState::Recording);
        app.take_escape();
        CapturedLog log;
        // Counted before the press, so that the wait below counts only the two timers the press
        // starts. Moving the clock before they sleep would let the gap pass them by.
        const std::size_t sleepers = app.clock().sleepers();
        app.press_escape();
        // The hint's and the window's timers sleep before time moves on.
        ASSERT_TRUE(app.clock().wait_for_sleepers(sleepers + 2));
        auto first_timeout = app.stored_escape_timeout();
        ASSERT_TRUE(first_timeout.has_value());

        EXPECT_TRUE(app.visible("toast"));
        app.clock().advance(c.gap);
        // The hint goes after 2 s; the second-press window stays open a second longer.
        if (c.gap >= 2000ms) {
            EXPECT_TRUE(eventually([&] { return log.has(Level::Debug, kApp, "Toast auto-hidden after 2s"); }));
            EXPECT_FALSE(app.visible("toast"));
        } else {
            EXPECT_TRUE(app.visible("toast"));
        }
        if (!c.cancels) {
            // An expired timeout ends without being aborted and clears the pending press itself.
            ASSERT_TRUE(first_timeout->join());
            EXPECT_FALSE(first_timeout->is_aborted());
            EXPECT_TRUE(log.has(Level::Debug, kApp, "ESC timeout expired, resetting state"));
            EXPECT_FALSE(app.first_escape_seen());
        }
        app.press_escape();

        EXPECT_EQ(log.has(Level::Info, kApp, "Second ESC press detected, cancelling recording"), c.cancels);
        if (c.cancels) {
            EXPECT_FALSE(app.first_escape_seen());
            EXPECT_FALSE(app.visible("toast"));
            EXPECT_TRUE(first_timeout->join());
            EXPECT_TRUE(first_timeout->is_aborted());
            // The cancel leaves no timeout kept.
            EXPECT_FALSE(app.stored_escape_timeout().has_value());
            EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Idle; }));
            continue;
        }
        // Handled as a first press again, with a new hint and a new window.
        EXPECT_TRUE(app.first_escape_seen());
        // One event from each first press.
        EXPECT_EQ(app.events("esc-first-press").size(), 2u);
        // The old handle is aborted before a new one is kept, even though it has already finished.
        EXPECT_TRUE(log.has(Level::Debug, kApp, "Aborted previous ESC timeout handle"));
        auto second_timeout = app.stored_escape_timeout();
        ASSERT_TRUE(second_timeout.has_value());
        EXPECT_FALSE(second_timeout->is_finished());
        EXPECT_EQ(app.flow(), RecordingState::Recording);
    }
}

// The window list leaves out "toast", so the hint only logs a warning, yet the first press still
// arms the cancel. Exactly one task runs, the window's timer, against the two timers of 632 when a
// toast exists. The second press still cancels the recording.
TEST(HotkeyHandler, WithoutAToastWindowTheFirstEscapeStillArmsTheCancel) {
    RecordingAppOptions options;
    options.windows = {"dashboard", "pill", "main"};
    HotkeyApp app(RecordingMode::Toggle, std::move(options));
    app.force_flow(RecordingState::Recording);
    app.take_escape();
    CapturedLog log;

    app.press_escape();
    EXPECT_TRUE(log.has(Level::Warn, kApp, "Toast window not found"));
    EXPECT_FALSE(log.has(Level::Info, kApp, "Toast window shown for ESC feedback"));
    EXPECT_TRUE(app.first_escape_seen());
    EXPECT_EQ(app.events("esc-first-press").size(), 1u);
    EXPECT_TRUE(app.stored_escape_timeout().has_value());
    // Only the window's timer runs: no task waits to hide a toast.
    EXPECT_EQ(app.handle().runtime().running_tasks(), 1u);

    app.press_escape();
    EXPECT_TRUE(log.has(Level::Info, kApp, "Second ESC press detected, cancelling recording"));
    EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Idle; }));
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// Holds every start, stop and cancel at the dictation lock, so that key events land while the
// start task has not yet moved the flow out of Idle.
class HeldStart {
public:
    // Takes the dictation lock when built and keeps it until let_go or destruction. The optional
    // lets let_go give the lock back early through reset.
    explicit HeldStart(HotkeyApp& app) : lock_(app.app_state().dictations->lock()) {}
    void let_go() { lock_.reset(); }

private:
    std::optional<dictation::Dictations::Lock> lock_;
};

// While HeldStart keeps the lock, the start cannot leave Idle, so every event in during_start is
// judged by an Idle flow. Once the lock goes, exactly one start runs. A stop asked for meanwhile
// is remembered and runs once after it, however many presses asked, and its Info line is logged. A
// repeated push-to-talk press is absorbed, and the recording lasts until the key is let go.
TEST(HotkeyInFlight, EventsDuringAStartAreAbsorbedOrRunOnceTheStartIsDone) {
    using enum fw::ShortcutState;
    struct Event {
        Key key;
        fw::ShortcutState state;
    };
    struct Case {
        const char* name;
        RecordingMode mode;
        std::vector<Event> during_start;
        // The flow once the start and whatever it carried along are done.
        RecordingState after;
        const char* remembered_line;
    };
    const std::vector<Case> cases = {
        {"push-to-talk tap: the release comes before the flow left Idle",
         RecordingMode::PushToTalk,
         {{Key::PushToTalk, Released}},
         RecordingState::Idle,
         "PTT: Stopping recording once it has started"},
        {"toggle double press",
         RecordingMode::Toggle,
         {{Key::Recording, Pressed}},
         RecordingState::Idle,
         "Toggle: Stopping recording once it has started"},
        {"toggle triple press: one stop",
         RecordingMode::Toggle,
         {{Key::Recording, Pressed}, {Key::Recording, Pressed}},
         RecordingState::Idle,
         "Toggle: Stopping recording once it has started"},
        {"push-to-talk: a second press is absorbed, the key is still held",
         RecordingMode::PushToTalk,
         {{Key::PushToTalk, Pressed}},
         RecordingState::Recording,
         nullptr},
        {"push-to-talk: the recording key tapped as push-to-talk",
         RecordingMode::PushToTalk,
         {{Key::Recording, Released}},
         RecordingState::Idle,
         "PTT: Stopping recording once it has started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyApp app(c.mode);
        CapturedLog log;
        // The start is made with the key of the first event the case lists.
        const Key start_key = c.during_start.front().key;
        {
            HeldStart held(app);
            app.press(start_key);
            for (const auto& event : c.during_start) app.event(event.key, event.state);
            // Still Idle here: the held lock has kept the start from moving the flow.
            EXPECT_EQ(app.flow(), RecordingState::Idle);
            held.let_go();
        }
        const std::string started =
            std::string(c.mode == RecordingMode::Toggle ? "Toggle" : "PTT") + ": Recording started successfully";
        // Waits for the start's success together with the flow the case ends in, so a remembered
        // stop has time to run.
        ASSERT_TRUE(eventually([&] {
            return log.has(Level::Info, kApp, started) && app.flow() == c.after &&
                   app.recorder_is_recording() == (c.after == RecordingState::Recording);
        })) << log_name(app.flow());
        if (c.after == RecordingState::Recording) {
            ASSERT_TRUE(app.capture().wait_streaming());
        }
        // One capture stream in every case: neither a remembered stop nor an absorbed press builds
        // a second one.
        EXPECT_EQ(app.capture().streams_built(), 1u);
        EXPECT_EQ(app.recorder_is_recording(), c.after == RecordingState::Recording);
        // Escape stays registered only while the recording runs.
        EXPECT_EQ(app.escape_registered(), c.after == RecordingState::Recording);
        EXPECT_FALSE(log.any_contains("Already recording"));
        EXPECT_FALSE(log.any_contains("Error starting recording"));
        if (c.remembered_line) {
            EXPECT_TRUE(log.has(Level::Info, kApp, c.remembered_line));
            // After the remembered stop, the capture the start opened is closed again.
            EXPECT_TRUE(app.capture().wait_closed());
        }
        if (c.after != RecordingState::Recording) continue;
        // The recording runs until the key is let go.
        app.release(Key::PushToTalk);
        EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Idle && !app.recorder_is_recording(); }));
        EXPECT_FALSE(app.escape_registered());
    }
}

// A push-to-talk press decided as the start in line ends must judge by the flow that start
// leaves, not by the one before it, or it starts a second recording that finds the microphone
// taken and leaves the flow at Error.
TEST(HotkeyInFlight, APressDecidedOnceTheStartInLineEndedStartsNothingMore) {
    // Plays a start through the decider by hand: it arrives for its turn, moves the flow to
    // Recording and reports done. The ticket is destroyed when the block ends. The press that
    // follows must then see Recording and start nothing: no start line is logged, and no stream is
    // built.
    HotkeyApp app(RecordingMode::PushToTalk);
    CapturedLog log;
    auto& keys = app.decider().keys();
    {
        // A start whose turn moved the flow and is over now.
        dictation::Ticket start = keys.arrive_to_start();
        app.force_flow(RecordingState::Recording);
        keys.start_done();
    }
    app.press(Key::PushToTalk);

    ASSERT_TRUE(eventually([&] { return app.handle().runtime().running_tasks() == 0u; }));
    EXPECT_EQ(app.flow(), RecordingState::Recording);
    EXPECT_FALSE(log.any_contains("PTT: Starting recording"));
    EXPECT_EQ(app.capture().streams_built(), 0u);
}

// For both modes the start fails on empty credentials while a stop waits behind it. The waiting
// stop finds nothing to stop and logs nothing. The flow rests at Error with no stream built and
// Escape not taken. Once the credentials are back, the next press records and takes Escape.
TEST(HotkeyInFlight, AStopAskedForDuringAFailedStartDoesNothingMoreAndTheNextPressStarts) {
    for (auto mode : {RecordingMode::Toggle, RecordingMode::PushToTalk}) {
        HotkeyApp app(mode);
        CapturedLog log;
        app.auth().replace_credentials({});
        const Key key = mode == RecordingMode::Toggle ? Key::Recording : Key::PushToTalk;
        {
            HeldStart held(app);
            app.press(key);
            // The stop asked for during the held start: a second press in toggle mode, a release
            // in push-to-talk mode.
            mode == RecordingMode::Toggle ? app.press(key) : app.release(key);
            held.let_go();
        }
        ASSERT_TRUE(eventually([&] { return app.handle().runtime().running_tasks() == 0u; }));
        EXPECT_EQ(app.flow(), RecordingState::Error);
        EXPECT_FALSE(log.any_contains("Stopping recording asked for during the start"));
        EXPECT_FALSE(log.any_contains("Error stopping recording"));
        EXPECT_EQ(app.capture().streams_built(), 0u);
        EXPECT_FALSE(app.escape_registered());

        app.auth().replace_credentials(kCompleteTokens);
        if (mode == RecordingMode::PushToTalk) app.release(key);
        app.press(key);
        EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Recording && app.escape_registered(); }));
    }
}

// A cancel taking a recording down holds the dictation lock while its capture closes (held
// here at the close). Whatever lands meanwhile sees the flow still at Recording; once the
// cancel is done the flow rests at Idle with one capture built and closed, and the press that
// follows starts a recording of its own.
TEST(HotkeyInFlight, EventsWhileACancelTakesTheRecordingDownLeaveItCancelled) {
    using enum fw::ShortcutState;
    // during_cancel sends events while the cancel is stuck at the capture's close. handler_line is
    // the line the handler must log for them. It is null for the page command, which is sent from
    // a thread of its own.
    struct Case {
        const char* name;
        RecordingMode mode;
        std::function<void(HotkeyApp&)> during_cancel;
        const char* handler_line;
    };
    const std::vector<Case> cases = {
        {"toggle press", RecordingMode::Toggle, [](HotkeyApp& app) { app.press(Key::Recording); },
         "Toggle: Stopping recording via hotkey"},
        {"push-to-talk release", RecordingMode::PushToTalk, [](HotkeyApp& app) { app.release(Key::PushToTalk); },
         "PTT: Stopping recording"},
        {"push-to-talk press again", RecordingMode::PushToTalk,
         [](HotkeyApp& app) {
             app.release(Key::PushToTalk);
             app.press(Key::PushToTalk);
         },
         "PTT: Key pressed"},
        {"stop command", RecordingMode::Toggle, [](HotkeyApp& app) { (void)app.call("stop_recording"); }, nullptr},
        {"double Escape", RecordingMode::Toggle,
         [](HotkeyApp& app) {
             app.press_escape();
             app.press_escape();
         },
         "Second ESC press detected, cancelling recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyApp app(c.mode);
        CapturedLog log;
        const Key key = c.mode == RecordingMode::Toggle ? Key::Recording : Key::PushToTalk;
        app.press(key);
        ASSERT_TRUE(eventually([&] { return app.flow() == RecordingState::Recording && app.escape_registered(); }));
        ASSERT_TRUE(app.capture().wait_streaming());

        // Makes the capture's close block, so the cancel holds the dictation lock there until
        // release_close.
        app.capture().hang_close();
        auto cancelled = std::async(std::launch::async, [&] { return app.cancel(); });
        // Events are sent only once the cancel has reached the close and holds the lock.
        ASSERT_TRUE(app.capture().wait_close_hanging());
        std::thread during;
        if (c.handler_line) {
            c.during_cancel(app);
            EXPECT_TRUE(log.has(Level::Info, kApp, c.handler_line));
        } else {
            // A page command waits for its reply, which comes only after the cancel.
            during = std::thread([&] { c.during_cancel(app); });
        }
        // The cancel has not finished yet, so the flow is still Recording.
        EXPECT_EQ(app.flow(), RecordingState::Recording);
        app.capture().release_close();
        // Releasing the close lets the cancel finish. Only after that can the command thread's
        // reply arrive and the thread be joined.
        ASSERT_TRUE(cancelled.get().ok());
        if (during.joinable()) during.join();

        // The Escape hint's timers run on virtual time.
        ASSERT_TRUE(eventually([&] {
            app.clock().advance(500ms);
            return app.handle().runtime().running_tasks() == 0u;
        }));
        EXPECT_EQ(app.flow(), RecordingState::Idle);
        EXPECT_FALSE(app.recorder_is_recording());
        EXPECT_TRUE(app.capture().wait_closed());
        EXPECT_EQ(app.capture().streams_built(), 1u);
        EXPECT_FALSE(app.escape_registered());
        EXPECT_FALSE(app.visible("pill"));
        EXPECT_TRUE(app.transcription.taken().empty());

        // In push-to-talk mode the key is let go first, so the press that follows goes down
        // afresh.
        if (c.mode == RecordingMode::PushToTalk) app.release(key);
        app.press(key);
        EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Recording && app.escape_registered(); }));
        EXPECT_TRUE(app.capture().wait_streaming());
        // The new recording builds its own stream, the second one overall.
        EXPECT_EQ(app.capture().streams_built(), 2u);
    }
}

// Starting, recording, stopping and transcribing on the handler's own tasks: Escape stays taken
// until the transcription is over, then it is given back.
TEST(HotkeyInFlight, EscapeStaysTheCancelKeyUntilTheTranscriptionIsOver) {
    // The transcription is held, and on_start begins it through test_support, so the flow stays at
    // Transcribing. Escape must still be registered in that state, and a double Escape must bring
    // the flow back to Idle, give Escape back and leave no transcription task stored.
    HotkeyApp app;
    app.transcription.hold = true;
    app.transcription.on_start = [](fw::AppHandle& handle, const dictation::Session& session) {
        (void)test_support::begin_transcription(handle, session);
    };
    app.capture().set_script(seconds(speech(), 3));
    app.press(Key::Recording);
    ASSERT_TRUE(eventually([&] { return app.flow() == RecordingState::Recording && app.escape_registered(); }));
    ASSERT_TRUE(app.capture().wait_streaming());
    app.play_seconds(2);
    app.press(Key::Recording);
    ASSERT_TRUE(eventually([&] { return app.flow() == RecordingState::Transcribing; }));
    EXPECT_TRUE(app.escape_registered());

    app.press_escape();
    app.press_escape();
    EXPECT_TRUE(eventually([&] { return app.flow() == RecordingState::Idle && !app.escape_registered(); }));
    auto task = app.stored_transcription();
    EXPECT_FALSE(task.has_value());
}

}  // namespace
}  // namespace tavrin::test
