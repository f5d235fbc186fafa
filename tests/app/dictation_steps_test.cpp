// The dictation's steps, delayed resets, transcription, result handling and cancel on their own, without an
// application: a fake desktop (flow, Escape, pill and toast, events), a scripted paste and
// action, and virtual time. What each step changes while its dictation is live, that an ended
// one changes nothing, whose pill, toast and action state a reset may take back, and what
// becomes of a transcript.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/cancel.hpp"
#include "dictation/decider.hpp"
#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "dictation/result.hpp"
#include "dictation/transcription.hpp"
#include "framework/clock.hpp"
#include "framework/runtime.hpp"
#include "support/fake_desktop.hpp"
#include "support/eventually.hpp"
#include "support/recorded_events.hpp"

namespace tavrin::dictation {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDesktop;

// Fixture with a fake desktop on a virtual clock and one Dictations register shared by the Decider
// and the fake desktop, plus the flow the decider hands out.
class DictationSteps : public ::testing::Test {
protected:
    // Registers the pill and toast windows so that show, hide and visible have windows to act on.
    DictationSteps() {
        desktop_.add_window(Window::Pill);
        desktop_.add_window(Window::Toast);
    }
    // The delayed hides still asleep run out, so no task outlives the fixture.
    ~DictationSteps() override {
        // Two hours of virtual time wake every delayed hide and reset a test left asleep, and
        // wait_idle lets them finish before the runtime is destroyed.
        clock_->advance(std::chrono::hours(2));
        (void)runtime_.wait_idle();
    }

    // A dictation that is recording: its pill up and Escape taken.
    Session recording() {
        // Beginning a dictation ends any earlier one, so each call gives the only live dictation.
        const Session session = dictations_->begin(dictations_->lock());
        desktop_.force_flow(RecordingState::Recording);
        desktop_.show(Window::Pill);
        desktop_.grab_escape();
        return session;
    }
    // Runs a delayed reset to its end: the clock is moved past `delay` once it sleeps.
    void run_out(const fw::TaskHandle& task, fw::Clock::duration delay) {
        // The clock moves only once the task is asleep; a sleep that began after an advance would
        // measure its delay from the later time.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        // One millisecond short of the delay the task must still be asleep; join(20ms) waits in
        // real time, which is enough to catch an early end.
        clock_->advance(delay - 1ms);
        EXPECT_FALSE(task.join(20ms)) << "ended before its delay";
        // The last millisecond reaches the deadline exactly, so the task must end now.
        clock_->advance(1ms);
        ASSERT_TRUE(task.join(5s));
    }

    // Shared by pointer so the fixture advances the same clock the runtime's tasks sleep on.
    std::shared_ptr<fw::VirtualClock> clock_ = std::make_shared<fw::VirtualClock>();
    fw::Runtime runtime_{clock_};
    FakeDesktop desktop_{runtime_};
    // A shared_ptr because both the decider and the fake desktop take it; the quit test swaps in a
    // fresh register for each row.
    std::shared_ptr<Dictations> dictations_ = std::make_shared<Dictations>();
    Decider decider_{dictations_, desktop_.desktop_of(dictations_)};
    // Must be declared after decider_: members are initialised in declaration order, and this one
    // is read from the decider.
    DictationFlow flow_ = decider_.flow();
};

// One row per step: the flow forced before it, the step, its expected answer, and afterwards the
// flow, whether Escape is taken, whether the pill shows, and whether the dictation has ended.
struct StepCase {
    const char* name;
    RecordingState before;
    std::function<bool(const DictationFlow&, const Session&)> step;
    bool answer;
    RecordingState after;
    bool escape_taken_after;
    bool pill_visible_after;
    bool ended_after;
};

// Each row begins a fresh recording dictation, which supersedes the previous row's, forces
// `before` and runs a single step.
TEST_F(DictationSteps, EachStepOfALiveDictationChangesFlowEscapeAndPillTogether) {
    const auto begin = [](const DictationFlow& f, const Session& s) { return f.begin_transcription(s); };
    const auto fail = [](const DictationFlow& f, const Session& s) {
        // Ending in Error carries the message; ending in Idle, as in drop below, passes none.
        return f.end_transcription(s, RecordingState::Error, std::string("Transcription failed"));
    };
    const auto drop = [](const DictationFlow& f, const Session& s) {
        return f.end_transcription(s, RecordingState::Idle);
    };
    const auto finish = [](const DictationFlow& f, const Session& s) { return f.finish(s); };
    const auto hand_over = [](const DictationFlow& f, const Session& s) { return f.hand_over_to_action(s); };
    // The release steps return nothing, so they are wrapped to answer true and fit the table.
    const auto quiet = [](const DictationFlow& f, const Session& s) {
        f.release_escape_after_transcription(s);
        return true;
    };
    const auto after_action = [](const DictationFlow& f, const Session& s) {
        f.release_escape_after_action(s);
        return true;
    };
    using S = RecordingState;
    // For example, "the action takes over" moves Transcribing to ExecutingAction, keeps Escape and
    // hides the pill; "a stop meanwhile" answers true for a failed end yet leaves Idle, Escape and
    // the pill as they were.
    const std::vector<StepCase> cases = {
        {"the transcription begins after the stop", S::Stopping, begin, true, S::Transcribing, true, true, false},
        // Only the dictation's end stops its transcription; a move the table refuses changes nothing.
        {"a refused move leaves the flow, the transcription goes on", S::Recording, begin, true, S::Recording, true,
         true, false},
        {"a failed transcription shows the error", S::Transcribing, fail, true, S::Error, false, true, false},
        {"a dropped transcription ends the dictation", S::Transcribing, drop, true, S::Idle, false, true, true},
        {"a stop meanwhile has moved the flow on", S::Idle, fail, true, S::Idle, true, true, false},
        {"the paste done", S::Transcribing, finish, true, S::Idle, false, false, true},
        {"the action done", S::ExecutingAction, finish, true, S::Idle, false, false, true},
        {"the action takes over", S::Transcribing, hand_over, true, S::ExecutingAction, true, false, false},
        {"an empty transcript stays on the pill", S::Transcribing, quiet, true, S::Transcribing, false, true, false},
        {"Escape back once the action ran", S::ExecutingAction, after_action, true, S::ExecutingAction, false, true,
         false},
        {"Escape stays with a flow not the action's", S::Idle, after_action, true, S::Idle, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dictation per row, so a session a row ended is never reused.
        const Session session = recording();
        desktop_.force_flow(c.before);
        EXPECT_EQ(c.step(flow_, session), c.answer);
        EXPECT_EQ(desktop_.flow(), c.after);
        EXPECT_EQ(desktop_.escape_taken(), c.escape_taken_after);
        EXPECT_EQ(desktop_.visible(Window::Pill), c.pill_visible_after);
        EXPECT_EQ(session->ended(), c.ended_after);
    }
}

// Every step, run for a dictation ended by a cancel or by a newer start, answers false and leaves
// the flow, the moves, Escape, the noted first Escape, the pill and the toast as the newer state
// set them.
TEST_F(DictationSteps, AStepOfAnEndedDictationTouchesNothing) {
    // The two release steps return nothing, so their wrappers answer false; for them only the
    // absence of effects is really checked.
    const std::vector<std::pair<const char*, std::function<bool(const DictationFlow&, const Session&)>>> steps = {
        {"begin_transcription", [](const DictationFlow& f, const Session& s) { return f.begin_transcription(s); }},
        {"end_transcription",
         [](const DictationFlow& f, const Session& s) {
             return f.end_transcription(s, RecordingState::Error, std::string("late"));
         }},
        {"finish", [](const DictationFlow& f, const Session& s) { return f.finish(s); }},
        {"hand_over_to_action", [](const DictationFlow& f, const Session& s) { return f.hand_over_to_action(s); }},
        {"release_escape_after_transcription",
         [](const DictationFlow& f, const Session& s) {
             f.release_escape_after_transcription(s);
             return false;
         }},
        {"release_escape_after_action",
         [](const DictationFlow& f, const Session& s) {
             f.release_escape_after_action(s);
             return false;
         }},
        {"while_live", [](const DictationFlow& f, const Session& s) { return f.while_live(s, [] { FAIL(); }); }},
        {"show_action_toast", [](const DictationFlow& f, const Session& s) { return f.show_action_toast(s) != 0; }},
    };
    const std::vector<std::pair<const char*, std::function<void(const Session&)>>> endings = {
        {"cancelled", [this](const Session& s) { dictations_->end(dictations_->lock(), *s); }},
        {"superseded", [this](const Session&) { (void)recording(); }},
    };
    for (const auto& [ending, end] : endings) {
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(std::string(ending) + ": " + name);
            // A fresh dictation for each pair; the "superseded" ending calls recording(), which
            // begins a newer one over it.
            const Session old = recording();
            end(old);
            // What the newer dictation (or the cancel) left: a flow mid-way, Escape taken, pill up.
            desktop_.force_flow(name == std::string("release_escape_after_action") ? RecordingState::ExecutingAction
                                                                                   : RecordingState::Stopping);
            desktop_.show(Window::Pill);
            desktop_.grab_escape();
            // Notes a first Escape so the later check shows the ended dictation did not forget it.
            decider_.escape().note_first();
            const auto flow_before = desktop_.flow();
            // Moves are counted so that an attempted transition would show even if it landed on
            // the same flow.
            const auto moves_before = desktop_.moves().size();

            EXPECT_FALSE(step(flow_, old));
            EXPECT_EQ(desktop_.flow(), flow_before);
            EXPECT_EQ(desktop_.moves().size(), moves_before);
            EXPECT_TRUE(desktop_.escape_taken());
            EXPECT_TRUE(decider_.escape().first_seen());
            EXPECT_TRUE(desktop_.visible(Window::Pill));
            EXPECT_FALSE(desktop_.visible(Window::Toast));
        }
    }
}

// A failed dictation's delayed pill reset hides the pill and rests the flow only when no newer
// dictation is live; a newer one that has itself ended holds nothing.
TEST_F(DictationSteps, APillResetTakesBackOnlyWhatNoLiveNewerDictationHolds) {
    struct Case {
        const char* name;
        // After the failed dictation's reset is started: what happens before it runs.
        std::function<Session()> meanwhile;
        bool pill_hidden;
        std::optional<RecordingState> flow_after;  // none: left where the newer start put it
        bool newer_lives;
    };
    const std::vector<Case> cases = {
        {"nothing newer", [] { return Session(); }, true, RecordingState::Idle, false},
        {"a newer recording runs", [this] { return recording(); }, false, std::nullopt, true},
        {"a newer start failed",
         [this] {
             const Session newer = recording();
             desktop_.force_flow(RecordingState::Error);
             dictations_->end(dictations_->lock(), *newer);
             return newer;
         },
         true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failed dictation sits in Error with its reset already started before anything newer
        // happens.
        const Session failed = recording();
        desktop_.force_flow(RecordingState::Error);
        // The reset task sleeps kPillResetDelay before it acts.
        auto reset = flow_.pill_reset_after_delay(failed);
        const Session newer = c.meanwhile();
        // Taken after meanwhile, so rows with no flow_after expect the flow the newer start left,
        // e.g. Error in the "newer start failed" row.
        const auto flow_before = desktop_.flow();
        run_out(reset, kPillResetDelay);
        EXPECT_EQ(!desktop_.visible(Window::Pill), c.pill_hidden);
        EXPECT_EQ(desktop_.flow(), c.flow_after.value_or(flow_before));
        // By the reset's end the failed dictation has ended in every row.
        EXPECT_TRUE(failed->ended());
        // newer is null in the first row, so the check short-circuits to false.
        EXPECT_EQ(newer && !newer->ended(), c.newer_lives);
    }
}

// Each toast schedules its own hide; a newer dictation's action toast keeps the toast up through
// an older hide, but a later toast of the same dictation does not delay an earlier hide.
TEST_F(DictationSteps, AToastHidesAfterItsTimeUnlessANewerDictationShowedItSince) {
    enum class Since { Nothing, NewerDictationsAction, SameDictationsLongerToast };
    struct Case {
        const char* name;
        Since since;
        bool visible_after;
    };
    const Case cases[] = {
        {"nothing since", Since::Nothing, false},
        {"a newer dictation's action shows it meanwhile", Since::NewerDictationsAction, true},
        // Each toast has a hide of its own, and a later one does not put off an earlier one's.
        {"the same dictation's longer toast goes at the first one's time", Since::SameDictationsLongerToast, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)recording();
        // Shows a toast with a 2500 ms hide; the desktop records its event name and payload.
        flow_.show_toast("recording-error", fw::Json("No microphone found"), 2500ms);
        EXPECT_TRUE(desktop_.visible(Window::Toast));
        EXPECT_EQ(desktop_.events.all().back(),
                  (test_support::RecordedEvent{"recording-error", "No microphone found"}));
        // Tasks expected asleep: the first toast's hide, plus the second toast's 4000 ms hide when
        // there is one; an action toast adds no sleeper.
        std::size_t sleepers = 1;
        // recording() begins a newer dictation, and its action toast is what the first hide must
        // leave alone.
        if (c.since == Since::NewerDictationsAction) (void)flow_.show_action_toast(recording());
        if (c.since == Since::SameDictationsLongerToast) {
            flow_.show_toast("transcription-error", fw::Json("Transcription unavailable"), 4000ms);
            sleepers = 2;
        }
        ASSERT_TRUE(clock_->wait_for_sleepers(sleepers));
        // 2500 ms reaches the first hide's deadline and no other.
        clock_->advance(2500ms);
        // The first toast's hide has run; a longer one's still sleeps.
        ASSERT_TRUE(test::eventually([&] { return runtime_.running_tasks() == sleepers - 1; }));
        EXPECT_EQ(desktop_.visible(Window::Toast), c.visible_after);
        // 1500 ms more brings the clock to 4000 ms, waking the longer toast's hide.
        clock_->advance(1500ms);
        ASSERT_TRUE(runtime_.wait_idle());
        // An action's toast waits for the action's end.
        EXPECT_EQ(desktop_.visible(Window::Toast), c.since == Since::NewerDictationsAction);
        // Hidden by hand so the next row starts with no toast.
        desktop_.hide(Window::Toast);
    }
}

// The end-of-action reset undoes only what the acting dictation still holds: the action state, the
// flow, and the toast it numbered.
TEST_F(DictationSteps, TheEndOfAnActionRestsOnlyWhatTheActionStillHolds) {
    struct Case {
        const char* name;
        bool cancelled;
        // What a newer dictation does before the reset runs.
        bool newer_records;
        bool newer_acts;
        bool newer_shows_toast;
        bool action_reset;
        RecordingState flow_after;
        bool toast_visible_after;
    };
    using S = RecordingState;
    // For example, in "cancelled, then a newer action" the newer dictation owns the action state
    // and its own toast, so there is no action reset, the flow stays ExecutingAction and the toast
    // stays; in "a newer toast" the action state is still the old one's, so it is reset, but the
    // newer toast stays up.
    const std::vector<Case> cases = {
        {"the action ran out", false, false, false, false, true, S::Idle, false},
        {"cancelled while it ran", true, false, false, false, true, S::Idle, false},
        {"cancelled, then a newer recording", true, true, false, false, true, S::Recording, false},
        {"cancelled, then a newer action", true, true, true, true, false, S::ExecutingAction, true},
        {"cancelled, then a newer toast", true, true, false, true, true, S::Recording, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session acting = recording();
        desktop_.force_flow(RecordingState::Transcribing);
        ASSERT_TRUE(flow_.hand_over_to_action(acting));
        // The toast's number goes to the reset so that it hides only this toast.
        const auto toast_number = flow_.show_action_toast(acting);
        ASSERT_NE(toast_number, 0u);
        // action_resets counts across rows, so each row compares a difference.
        const int resets_before = desktop_.action_resets.load();
        auto reset = flow_.reset_after_action(acting, toast_number);
        if (c.cancelled) {
            dictations_->end(dictations_->lock(), *acting);
            // Puts the flow where the cancel's own turn leaves it.
            desktop_.force_flow(RecordingState::Idle);
        }
        if (c.newer_records) {
            const Session newer = recording();
            if (c.newer_acts) {
                desktop_.force_flow(RecordingState::Transcribing);
                ASSERT_TRUE(flow_.hand_over_to_action(newer));
            }
            if (c.newer_shows_toast) {
                ASSERT_NE(flow_.show_action_toast(newer), 0u);
            }
        }
        // Also checks that the reset does not run before kEndOfActionDelay.
        run_out(reset, kEndOfActionDelay);
        EXPECT_EQ(desktop_.action_resets.load() - resets_before, c.action_reset ? 1 : 0);
        EXPECT_EQ(desktop_.flow(), c.flow_after);
        EXPECT_EQ(desktop_.visible(Window::Toast), c.toast_visible_after);
        EXPECT_TRUE(acting->ended());
        desktop_.hide(Window::Toast);
    }
}

// A first Escape during a voice action shows its hint in the action's toast, which stays up
// until the action's end takes it down, even once a newer dictation has begun; once the
// action's end has taken it down, the hint shows nothing. Nothing is left on screen.
TEST_F(DictationSteps, AnEscapeHintDuringAnActionLeavesNoToastBehind) {
    // What happens between the action's toast being shown and the Escape press.
    enum class Meanwhile { Nothing, NewerDictationBegins, PageHidItsWindow, ActionEndedFirst };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool visible_with_the_hint;
    };
    const Case cases[] = {
        {"the action runs on", Meanwhile::Nothing, true},
        {"a newer dictation has begun", Meanwhile::NewerDictationBegins, true},
        {"the toast page hid its window after its own time", Meanwhile::PageHidItsWindow, true},
        {"the action's end came first", Meanwhile::ActionEndedFirst, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session acting = recording();
        desktop_.force_flow(RecordingState::Transcribing);
        ASSERT_TRUE(flow_.hand_over_to_action(acting));
        // The action toast is shown and its end-of-action reset started together.
        auto reset = flow_.reset_after_action(acting, flow_.show_action_toast(acting));
        // Waits until the reset sleeps, so each meanwhile step lands inside its delay.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        // Begins a newer dictation with no pill or flow of its own.
        if (c.meanwhile == Meanwhile::NewerDictationBegins) (void)dictations_->begin(dictations_->lock());
        // Stands in for the toast page hiding its own window once its time is up.
        if (c.meanwhile == Meanwhile::PageHidItsWindow) desktop_.hide(Window::Toast);
        // The reset runs out first and takes the toast down; the flow is then forced back so the
        // press still reads an action in progress.
        if (c.meanwhile == Meanwhile::ActionEndedFirst) {
            run_out(reset, kEndOfActionDelay);
            ASSERT_FALSE(desktop_.visible(Window::Toast));
            // The press read the flow before the action's end moved it.
            desktop_.force_flow(RecordingState::ExecutingAction);
        }
        // Counted just before the press, because the reset sleeps in some rows and has already
        // ended in others.
        const std::size_t sleepers = clock_->sleepers();
        decider_.escape_pressed();
        // The second-press window's timer sleeps, and the hint's task has done its part.
        ASSERT_TRUE(clock_->wait_for_sleepers(sleepers + 1));
        // Every task still running is asleep, so the hint's task has finished.
        ASSERT_TRUE(test::eventually([&] { return runtime_.running_tasks() == clock_->sleepers(); }));
        EXPECT_EQ(desktop_.visible(Window::Toast), c.visible_with_the_hint);

        // The hint's display time passing does not take down the action's toast.
        clock_->advance(kEscapeHintDisplayTime);
        EXPECT_EQ(desktop_.visible(Window::Toast), c.visible_with_the_hint);
        // Wakes the end-of-action reset in the rows where it still sleeps; that reset, not the
        // hint, takes the toast down.
        clock_->advance(kEndOfActionDelay);
        ASSERT_TRUE(runtime_.wait_idle());
        EXPECT_FALSE(desktop_.visible(Window::Toast));
        // Forgets the first Escape so the next row's press counts as a first one again.
        decider_.escape().forget();
    }
}

// ---- what becomes of a transcript

// A paste chain that asks the gates as the real one does and answers as scripted; `meanwhile`
// runs between its steps, where a cancel could land.
class ScriptedPaste {
public:
    // Where `meanwhile` runs: before the clipboard gate, or between the clipboard and the keys
    // gates.
    enum class Moment { BeforeClipboard, BeforeKeys };

    test_support::PasteHook bind() {
        return [this](const std::string& text, std::function<bool()> may_set_clipboard,
                      std::function<bool()> may_send_keys) {
            if (meanwhile && moment == Moment::BeforeClipboard) meanwhile();
            // A refused gate returns Withdrawn and records no text, so pasted() stays empty.
            if (!may_set_clipboard()) return PasteOutcome{PasteOutcome::Kind::Withdrawn, "withdrawn", {}, {}};
            if (meanwhile && moment == Moment::BeforeKeys) meanwhile();
            if (!may_send_keys()) return PasteOutcome{PasteOutcome::Kind::Withdrawn, "withdrawn", {}, {}};
            // The hook runs on a runtime task while the test reads pasted(), hence the lock; text
            // is recorded only once both gates have passed.
            std::lock_guard held(mutex_);
            pasted_.push_back(text);
            // A default answer makes the result handler show no toast, as the "dictation is
            // pasted" row expects.
            return answer;
        };
    }
    std::vector<std::string> pasted() const {
        std::lock_guard held(mutex_);
        return pasted_;
    }
    // Puts every setting back between rows, including the moment and the hook that would cancel.
    void reset() {
        std::lock_guard held(mutex_);
        pasted_.clear();
        answer = {};
        meanwhile = nullptr;
        moment = Moment::BeforeClipboard;
    }

    PasteOutcome answer;
    std::function<void()> meanwhile;
    Moment moment = Moment::BeforeClipboard;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> pasted_;
};

// The action side, counting what it was asked to do.
class ScriptedAction {
public:
    test_support::VoiceActionHooks bind() {
        test_support::VoiceActionHooks action;
        // With available false the result tests expect no action to begin and no action reset.
        action.available = [this] { return available; };
        action.clear_cancel = [] {};
        // Asked before the action begins; true stands for a cancel that came first, and nothing
        // then begins or runs.
        action.cancel_requested = [this] { return cancel_at_start; };
        action.begin = [this] { begun.fetch_add(1); };
        // The command is recorded before any hold, so the quit test can see the action has started
        // while it is still held.
        action.run = [this](const std::string& command) {
            {
                std::lock_guard held(mutex_);
                commands_.push_back(command);
            }
            {
                std::unique_lock held(mutex_);
                // With hold set, run blocks until let_go, then throws TaskAborted as shut-down's
                // abort would reach the action's stream.
                if (hold) {
                    released_.wait(held, [&] { return !hold; });
                    // Shut-down's abort, as the action's stream sees it.
                    throw fw::TaskAborted{};
                }
            }
            // A run that fails after taking its command; the tests still expect the end-of-action
            // reset to follow.
            if (throws) throw std::runtime_error("stream broke");
        };
        return action;
    }
    std::vector<std::string> commands() const {
        std::lock_guard held(mutex_);
        return commands_;
    }

    // The action runs until let go, and then ends as an aborted task.
    void let_go() {
        {
            std::lock_guard held(mutex_);
            hold = false;
        }
        released_.notify_all();
    }

    bool available = true;
    bool cancel_at_start = false;
    bool throws = false;
    bool hold = false;
    // Atomic because the action task increments it while the test reads it.
    std::atomic<int> begun{0};

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::string> commands_;
};

// Result-handling fixture: the fake desktop pastes and runs actions through the scripted pieces
// above.
class TranscriptResult : public DictationSteps {
protected:
    TranscriptResult() {
        desktop_.paste_with = paste_.bind();
        desktop_.action = action_.bind();
    }

    // Starts the result task of a transcribing dictation, owned by it as the real one is.
    fw::TaskHandle result_task(const Session& session, std::string transcript, bool detected,
                               std::optional<std::string> command) {
        // The result handler starts from Transcribing, as after a transcription.
        desktop_.force_flow(RecordingState::Transcribing);
        // Everything is captured by value, so the task keeps its own copies of the session and the
        // strings.
        auto task = runtime_.spawn("handle_transcription_result", [this, session, transcript, detected, command] {
            handle_transcription_result(flow_, session, transcript, detected, command);
        });
        // Owned by the session, so ending the dictation aborts the task, and a task handed to an
        // already ended session is aborted at once.
        session->own(task);
        return task;
    }
    // Moves the clock past the paste's wait once the task sleeps in it.
    void past_the_paste_delay() {
        // The paste sleeps kPasteDelay; advancing before it sleeps would not wake it.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        clock_->advance(kPasteDelay);
    }

    ScriptedPaste paste_;
    ScriptedAction action_;
};

TEST_F(TranscriptResult, DictationIsPastedAndTheWakePhraseAloneGetsAHint) {
    using test_support::RecordedEvent;
    struct Case {
        const char* name;
        bool detected;
        std::optional<std::string> command;
        PasteOutcome answer;
        std::vector<std::string> pasted;
        std::vector<RecordedEvent> toasts;
    };
    // A failed paste carries its log message, the toast event name and the toast's text.
    const PasteOutcome failed{PasteOutcome::Kind::Failed, "Failed to paste: no keys", "paste-error",
                              "Paste failed - text in clipboard"};
    const RecordedEvent hint{"info", "Please provide a command after 'Hey Yix'"};
    const std::vector<Case> cases = {
        {"dictation is pasted", false, std::nullopt, {}, {"buy milk"}, {}},
        {"a failed paste says so",
         false,
         std::nullopt,
         failed,
         {"buy milk"},
         {{"paste-error", "Paste failed - text in clipboard"}}},
        {"the wake phrase without a command", true, std::nullopt, {}, {}, {hint}},
        {"the wake phrase with a blank command", true, " \t", {}, {}, {hint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        paste_.reset();
        paste_.answer = c.answer;
        // Only events recorded during this row are compared.
        const auto heard_before = desktop_.events.all().size();
        const Session session = recording();
        auto task = result_task(session, "buy milk", c.detected, c.command);
        // Only the dictation path sleeps before pasting; the wake-phrase paths finish without
        // waiting.
        if (!c.detected) past_the_paste_delay();
        ASSERT_TRUE(task.join(5s));
        EXPECT_EQ(paste_.pasted(), c.pasted);
        const auto heard = desktop_.events.all();
        EXPECT_EQ(std::vector<RecordedEvent>(heard.begin() + static_cast<std::ptrdiff_t>(heard_before), heard.end()),
                  c.toasts);
        EXPECT_EQ(desktop_.visible(Window::Toast), !c.toasts.empty());
        // Every row ends at rest: Idle, Escape released, the pill hidden and the dictation ended.
        EXPECT_EQ(desktop_.flow(), RecordingState::Idle);
        EXPECT_FALSE(desktop_.escape_taken());
        EXPECT_FALSE(desktop_.visible(Window::Pill));
        EXPECT_TRUE(session->ended());
        desktop_.hide(Window::Toast);
    }
}

// A cancel that lands before the keystroke pastes nothing, and the newer recording it starts keeps
// its flow, Escape and pill.
TEST_F(TranscriptResult, ACancelBeforeTheKeystrokePastesNothingAndLeavesTheNewerDictationAlone) {
    struct Case {
        const char* name;
        // Where the cancel lands: during the wait before the paste, or inside the paste chain.
        std::optional<ScriptedPaste::Moment> in_chain;
    };
    const std::vector<Case> cases = {
        {"during the wait", std::nullopt},
        {"before the clipboard", ScriptedPaste::Moment::BeforeClipboard},
        {"before the keys", ScriptedPaste::Moment::BeforeKeys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        paste_.reset();
        const Session old = recording();
        Session newer;
        // A cancel, then a new recording at once: its flow, Escape and pill must stay.
        const auto cancel_and_start_again = [&] {
            dictations_->end(dictations_->lock(), *old);
            newer = recording();
        };
        // In chain rows the cancel runs inside the paste hook at the chosen gate; otherwise it
        // runs while the task sleeps in the paste delay.
        if (c.in_chain) {
            paste_.moment = *c.in_chain;
            paste_.meanwhile = cancel_and_start_again;
        }
        auto task = result_task(old, "old words", false, std::nullopt);
        // The result task is asleep in its paste delay.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        if (!c.in_chain) cancel_and_start_again();
        clock_->advance(kPasteDelay);
        ASSERT_TRUE(task.join(5s));
        // In every row nothing was pasted, the old paste never committed, and the newer dictation
        // is still recording with Escape taken and its pill up.
        EXPECT_TRUE(paste_.pasted().empty());
        EXPECT_FALSE(old->paste_committed());
        EXPECT_EQ(desktop_.flow(), RecordingState::Recording);
        EXPECT_TRUE(desktop_.escape_taken());
        EXPECT_TRUE(desktop_.visible(Window::Pill));
        EXPECT_FALSE(newer->ended());
    }
}

// A wake phrase with a command runs the action as a task of its own; a run that succeeds or
// throws, a cancel at the start, and missing action state all end at rest.
TEST_F(TranscriptResult, AVoiceActionRunsAsATaskOfItsOwnAndEveryWayOutReturnsToRest) {
    struct Case {
        const char* name;
        bool available;
        bool cancel_at_start;
        bool throws;
        bool runs;
        // The 3 s end-of-action reset follows a run.
        bool rests_later;
    };
    const std::vector<Case> cases = {
        {"the action runs", true, false, false, true, true},
        {"the action throws", true, false, true, true, true},
        {"cancelled before it starts", true, true, false, false, false},
        {"no action state", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        action_.available = c.available;
        action_.cancel_at_start = c.cancel_at_start;
        action_.throws = c.throws;
        const int begun_before = action_.begun.load();
        const auto commands_before = action_.commands().size();
        const int resets_before = desktop_.action_resets.load();

        const Session session = recording();
        // The transcript contains the wake phrase and carries "add milk" as the command.
        auto task = result_task(session, "hey yix add milk", true, "add milk");
        ASSERT_TRUE(task.join(5s));
        // After a run the end-of-action reset sleeps; meanwhile the flow shows ExecutingAction,
        // Escape is back and the toast shows the outcome.
        if (c.rests_later) {
            // The action has run; Escape is back while its outcome shows, until the reset.
            ASSERT_TRUE(clock_->wait_for_sleepers(1));
            EXPECT_EQ(desktop_.flow(), RecordingState::ExecutingAction);
            EXPECT_FALSE(desktop_.escape_taken());
            EXPECT_TRUE(desktop_.visible(Window::Toast));
            EXPECT_FALSE(session->ended()) << "a cancel of the dictation would leave the action running";
            // Wakes the reset, which rests the flow and hides the toast.
            clock_->advance(kEndOfActionDelay);
        }
        ASSERT_TRUE(runtime_.wait_idle());
        EXPECT_EQ(action_.begun.load() - begun_before, c.runs ? 1 : 0);
        EXPECT_EQ(action_.commands().size() - commands_before, c.runs ? 1u : 0u);
        if (c.runs) {
            EXPECT_EQ(action_.commands().back(), "add milk");
        }
        // The action reset happens whenever action state is available, even when a cancel kept the
        // action from starting.
        EXPECT_EQ(desktop_.action_resets.load() - resets_before, c.available ? 1 : 0);
        EXPECT_EQ(desktop_.flow(), RecordingState::Idle);
        EXPECT_FALSE(desktop_.escape_taken());
        EXPECT_FALSE(desktop_.visible(Window::Pill));
        EXPECT_FALSE(desktop_.visible(Window::Toast));
        EXPECT_TRUE(session->ended());
    }
}

// Quitting: shut-down aborts every task and waits for them, so nothing may start a delayed
// reset after the quit (it would hold the program's end for its whole delay).
TEST_F(TranscriptResult, AfterTheQuitNoDelayedResetHoldsTheEnd) {
    // Each row closes the register with something still in flight and then checks that no task is
    // left sleeping.
    struct Case {
        const char* name;
        // A voice action runs when the quit comes.
        bool action;
        std::function<void(const Session&)> after_quit;
    };
    const std::vector<Case> cases = {
        {"a voice action aborted by shut-down", true, [this](const Session&) { action_.let_go(); }},
        {"a toast shown as the program quits", false,
         [this](const Session&) { flow_.show_toast("info", fw::Json("bye"), kResultToastTime); }},
        {"a failed transcription's pill reset", false,
         [this](const Session& session) { (void)flow_.pill_reset_after_delay(session); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh register per row, with the decider and flow rebuilt on it, so no row runs on a
        // register an earlier row closed.
        auto dictations = std::make_shared<Dictations>();
        dictations_ = dictations;
        decider_ = Decider(dictations, desktop_.desktop_of(dictations));
        flow_ = decider_.flow();
        const bool action = c.action;
        // A held action blocks in run until let_go.
        action_.hold = action;
        const Session session = recording();
        if (action) {
            auto task = result_task(session, "hey yix add milk", true, "add milk");
            ASSERT_TRUE(task.join(5s));
            // The command is recorded, so the action is now blocked in its hold.
            ASSERT_TRUE(test::eventually([&] { return !action_.commands().empty(); }));
        }
        // Closing ends the live dictation, as the next check requires.
        dictations->close(dictations->lock());
        EXPECT_TRUE(session->ended());
        // Lets the held action end with TaskAborted, shows a toast, or starts a pill reset, each
        // after the close; none of them may leave a task asleep.
        c.after_quit(session);
        // Virtual time stands still: a reset asleep in its delay would never end.
        EXPECT_TRUE(runtime_.wait_idle(2s));
    }
}

// ---- the transcription

class TranscriptionRun : public TranscriptResult {
protected:
    // When a cancel strikes: never, with its flag raised before the upload, with the flag raised
    // during the upload, or by ending the live dictation during the upload.
    enum class Cancel { Never, BeforeUpload, DuringUpload, DictationEndsDuringUpload };

    TranscriptionRun() {
        // The fake upload counts itself, checks the bytes it was given, applies the row's cancel
        // and returns the scripted answer.
        desktop_.transcribe_with = [this](const std::vector<std::uint8_t>& mp3) {
            uploads.fetch_add(1);
            EXPECT_EQ(mp3, std::vector<std::uint8_t>({1, 2, 3}));
            if (cancel == Cancel::DuringUpload) dictations_->raise_cancel();
            if (cancel == Cancel::DictationEndsDuringUpload) {
                // The register stays locked while the live dictation is looked up and ended.
                auto held = dictations_->lock();
                if (auto live = dictations_->live(held)) dictations_->end(held, *live);
            }
            return answer;
        };
        desktop_.wake_phrase_with = [](const std::string& text) {
            // A transcript starting with "hey yix" is detected, and everything after its 7
            // characters is the command, e.g. "hey yix add milk" gives " add milk"; any other text
            // yields a default WakePhrase.
            return text.starts_with("hey yix") ? WakePhrase{true, text.substr(7)} : WakePhrase{};
        };
        // Notifications and pill events arrive on runtime tasks, so both are recorded under the
        // mutex.
        desktop_.notify_with = [this](const std::string& title, const std::string& body) {
            std::lock_guard held(mutex_);
            notified.push_back(title + ": " + body);
        };
        desktop_.tell_pill_with = [this](const std::string& event, const fw::Json& payload) {
            std::lock_guard held(mutex_);
            pill_heard.push_back({event, payload});
        };
    }
    // A recording stopped with three bytes of MP3, its transcription task started.
    fw::TaskHandle stopped_and_transcribing(const Session& session) {
        desktop_.force_flow(RecordingState::Stopping);
        // Any other row clears the flag, so a cancel raised by an earlier row cannot leak into
        // this one.
        if (cancel == Cancel::BeforeUpload) {
            dictations_->raise_cancel();
        } else {
            dictations_->clear_cancel();
        }
        auto task = runtime_.spawn("transcription_task",
                                   [this, session] { run_transcription(flow_, session, {1, 2, 3}, 1); });
        // Owned like the real task, so ending the dictation aborts it.
        session->own(task);
        return task;
    }

    TranscriptionOutcome answer;
    Cancel cancel = Cancel::Never;
    std::atomic<int> uploads{0};
    std::mutex mutex_;
    std::vector<std::string> notified;
    std::vector<test_support::RecordedEvent> pill_heard;
};

// Each service answer and each cancel point, traced to notifications, toasts, pill events, the
// flow before and after the pill reset, and the paste.
TEST_F(TranscriptionRun, EachAnswerOfTheServiceEndsTheDictationItsOwnWay) {
    using test_support::RecordedEvent;
    using S = RecordingState;
    TranscriptionOutcome network;
    network.error = "timed out";
    // A network failure and an HTTP 502 that could not connect both show as "Connection Error",
    // while a plain HTTP 500 shows as "Service Unavailable".
    network.network_failure = true;
    TranscriptionOutcome upstream;
    upstream.error = "HTTP 502: could not connect upstream";
    TranscriptionOutcome refused;
    refused.error = "HTTP 500: internal";
    TranscriptionOutcome blank;
    blank.ok = true;
    // A transcript of blank audio counts as no speech: the pill is told, and the flow waits in
    // Transcribing until the reset.
    blank.text = "[BLANK_AUDIO]";
    TranscriptionOutcome words;
    words.ok = true;
    words.text = "buy milk";

    struct Case {
        const char* name;
        TranscriptionOutcome answer;
        Cancel cancel;
        int uploads;
        std::vector<std::string> notified;
        std::vector<RecordedEvent> toasts;
        std::vector<RecordedEvent> pill_heard;
        // The flow once the task is done, and once the 2.5 s reset has run (when it is due).
        S flow_after_task;
        std::optional<S> flow_after_reset;
        std::vector<std::string> pasted;
        bool escape_taken_after;
    };
    // Every run first tells the pill the transcription started, with a null payload.
    const RecordedEvent started{"transcription-started", nullptr};
    // In the last row the dictation ended during the upload, so the network failure is dropped: no
    // notification, the flow left in Transcribing and Escape still taken.
    const std::vector<Case> cases = {
        {"a lost connection",
         network,
         Cancel::Never,
         1,
         {"Connection Error: Check your internet connection"},
         {{"transcription-error", "Check your internet connection"}},
         {started},
         S::Error,
         S::Idle,
         {},
         false},
        {"a service that could not connect",
         upstream,
         Cancel::Never,
         1,
         {"Connection Error: Check your internet connection"},
         {{"transcription-error", "Check your internet connection"}},
         {started},
         S::Error,
         S::Idle,
         {},
         false},
        {"a service failure",
         refused,
         Cancel::Never,
         1,
         {"Service Unavailable: Transcription unavailable"},
         {{"transcription-error", "Transcription unavailable"}},
         {started},
         S::Error,
         S::Idle,
         {},
         false},
        {"no speech in the transcript",
         blank,
         Cancel::Never,
         1,
         {},
         {},
         {started, {"transcription-empty", "No speech detected - try speaking closer to the microphone"}},
         S::Transcribing,
         S::Idle,
         {},
         false},
        {"words are pasted", words, Cancel::Never, 1, {}, {}, {started}, S::Idle, std::nullopt, {"buy milk"}, false},
        {"a cancel before the upload",
         words,
         Cancel::BeforeUpload,
         0,
         {},
         {},
         {started},
         S::Idle,
         std::nullopt,
         {},
         false},
        {"a cancel during the upload",
         words,
         Cancel::DuringUpload,
         1,
         {},
         {},
         {started},
         S::Idle,
         std::nullopt,
         {},
         false},
        {"the dictation ended during the upload",
         network,
         Cancel::DictationEndsDuringUpload,
         1,
         {},
         {},
         {started},
         S::Transcribing,
         std::nullopt,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        cancel = c.cancel;
        paste_.reset();
        uploads.store(0);
        notified.clear();
        pill_heard.clear();
        // Counted first, so only this row's events are compared.
        const auto heard_before = desktop_.events.all().size();
        const Session session = recording();
        auto task = stopped_and_transcribing(session);
        ASSERT_TRUE(task.join(5s));
        // Only rows that paste sleep in the paste delay.
        if (!c.pasted.empty()) {
            past_the_paste_delay();
            ASSERT_TRUE(runtime_.wait_idle());
        }
        EXPECT_EQ(uploads.load(), c.uploads);
        EXPECT_EQ(notified, c.notified);
        const auto heard = desktop_.events.all();
        EXPECT_EQ(std::vector<RecordedEvent>(heard.begin() + static_cast<std::ptrdiff_t>(heard_before), heard.end()),
                  c.toasts);
        EXPECT_EQ(pill_heard, c.pill_heard);
        EXPECT_EQ(desktop_.flow(), c.flow_after_task);
        EXPECT_EQ(desktop_.escape_taken(), c.escape_taken_after);
        EXPECT_EQ(paste_.pasted(), c.pasted);
        if (c.flow_after_reset) {
            EXPECT_TRUE(desktop_.visible(Window::Pill)) << "the outcome stays on the pill for a moment";
            // The toast's own hide, when one was shown, sleeps as long as the pill's reset.
            ASSERT_TRUE(clock_->wait_for_sleepers(c.toasts.empty() ? 1 : 2));
            clock_->advance(kPillResetDelay);
            ASSERT_TRUE(runtime_.wait_idle());
            EXPECT_EQ(desktop_.flow(), *c.flow_after_reset);
            EXPECT_FALSE(desktop_.visible(Window::Pill));
            EXPECT_TRUE(session->ended());
        }
        // Hidden so the next row starts with no toast.
        desktop_.hide(Window::Toast);
    }
}

// ---- the cancel

class DictationCancel : public DictationSteps {
protected:
    // The cancel as it arrives from a page or a double Escape: its flag raised, then its turn.
    fw::Status cancel() { return decider_.cancel(); }
    // A task that waits until it is aborted, as an upload in flight does.
    fw::TaskHandle waiting_task() {
        // Named like the real transcription task; it ends only when aborted.
        return runtime_.spawn("transcription_task", [this] { fw::this_task::sleep(runtime_, std::chrono::hours(1)); });
    }

};

// From every flow, a cancel raises its flag, ends the dictation, aborts the kept upload, discards
// the capture once and walks the flow to Idle; from Transcribing it passes through Error with
// "Transcription cancelled".
TEST_F(DictationCancel, ACancelAtAnyStageReturnsTheFlowToIdleAndEndsTheDictation) {
    using S = RecordingState;
    struct Case {
        const char* name;
        S at;
        std::vector<std::string> moves;
        std::optional<std::string> error_on_the_way;
    };
    const std::vector<Case> cases = {
        {"recording", S::Recording, {"Recording->Stopping", "Stopping->Idle"}, std::nullopt},
        {"transcribing", S::Transcribing, {"Transcribing->Error", "Error->Idle"}, "Transcription cancelled"},
        {"starting", S::Starting, {"Starting->Idle"}, std::nullopt},
        {"stopping", S::Stopping, {"Stopping->Idle"}, std::nullopt},
        {"running its action", S::ExecutingAction, {"ExecutingAction->Idle"}, std::nullopt},
        {"showing an error", S::Error, {"Error->Idle"}, std::nullopt},
        {"idle already", S::Idle, {"Idle->Idle"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the flag an earlier row's cancel left raised, so the check below sees this
        // cancel's own.
        dictations_->clear_cancel();
        const Session session = recording();
        auto upload = waiting_task();
        // Kept as the transcription, so the cancel must abort it.
        dictations_->keep_transcription(upload);
        desktop_.force_flow(c.at);
        const auto moves_before = desktop_.moves().size();
        const int discards_before = desktop_.discards.load();

        ASSERT_TRUE(cancel().ok());
        EXPECT_TRUE(dictations_->cancel_raised());
        EXPECT_TRUE(session->ended());
        EXPECT_TRUE(upload.join(5s) && upload.is_aborted());
        // Exactly one discard per cancel, whatever the stage.
        EXPECT_EQ(desktop_.discards.load() - discards_before, 1);
        const auto moves = desktop_.moves();
        EXPECT_EQ(std::vector<std::string>(moves.begin() + static_cast<std::ptrdiff_t>(moves_before), moves.end()),
                  c.moves);
        EXPECT_EQ(desktop_.flow(), S::Idle);
        EXPECT_FALSE(desktop_.escape_taken());
        EXPECT_FALSE(desktop_.visible(Window::Pill));
    }
}

// A committed paste makes the cancel succeed without ending the dictation; a discard that fails
// returns an error and ends the dictation, yet in both rows no move is made and the flow, Escape
// and pill stay.
TEST_F(DictationCancel, APasteUnderWayOrACaptureThatWillNotDropKeepWhatTheyHold) {
    struct Case {
        const char* name;
        bool paste_committed;
        bool discard_fails;
        bool answer_ok;
        bool ended;
        bool escape_taken_after;
    };
    const std::vector<Case> cases = {
        {"the paste's keystroke has begun", true, false, true, false, true},
        {"the capture will not drop", false, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in every row, so the first row's value cannot carry into the second.
        desktop_.discard_fails.store(c.discard_fails);
        const Session session = recording();
        desktop_.force_flow(RecordingState::Transcribing);
        if (c.paste_committed) {
            // Commits the paste before the cancel's turn, which then leaves the dictation alone.
            ASSERT_TRUE(dictations_->commit_paste(*session));
        }
        const auto moves_before = desktop_.moves().size();

        EXPECT_EQ(cancel().ok(), c.answer_ok);
        EXPECT_EQ(session->ended(), c.ended);
        EXPECT_EQ(desktop_.moves().size(), moves_before);
        EXPECT_EQ(desktop_.flow(), RecordingState::Transcribing);
        EXPECT_EQ(desktop_.escape_taken(), c.escape_taken_after);
        EXPECT_TRUE(desktop_.visible(Window::Pill));
    }
}

}  // namespace
}  // namespace tavrin::dictation
