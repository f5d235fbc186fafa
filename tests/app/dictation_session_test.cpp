// The dictation register on its own, without an application: which dictation is live, what
// ending one aborts, when a paste may still begin, and whose toast a delayed hide may take.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/dictation.hpp"
#include "framework/clock.hpp"
#include "framework/runtime.hpp"

namespace tavrin::dictation {
namespace {

using namespace std::chrono_literals;

class DictationRegister : public ::testing::Test {
protected:
    // A task that waits until it is aborted, as an upload in flight does.
    fw::TaskHandle waiting_task() {
        return runtime_.spawn("waiting", [this] { fw::this_task::sleep(runtime_, std::chrono::hours(1)); });
    }
    static bool aborted(const fw::TaskHandle& task) { return task.join(5s) && task.is_aborted(); }

    fw::Runtime runtime_{std::make_shared<fw::VirtualClock>()};
    Dictations dictations_;
};

TEST_F(DictationRegister, EveryWayADictationEndsAbortsWhatItOwns) {
    struct Case {
        const char* name;
        std::function<void(Dictations&, const Session&)> end;
    };
    const std::vector<Case> cases = {
        {"ended", [](Dictations& d, const Session& s) { d.end(d.lock(), *s); }},
        {"superseded by a newer start", [](Dictations& d, const Session&) { (void)d.begin(d.lock()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = dictations_.begin(dictations_.lock());
        auto transcription = waiting_task();
        auto result = waiting_task();
        session->own(transcription);
        session->own(result);
        auto unowned = waiting_task();

        c.end(dictations_, session);
        EXPECT_TRUE(session->ended());
        EXPECT_TRUE(aborted(transcription));
        EXPECT_TRUE(aborted(result));
        EXPECT_FALSE(unowned.is_aborted());
        EXPECT_FALSE(dictations_.is_live(dictations_.lock(), *session));
        EXPECT_NE(dictations_.live(dictations_.lock()), session);
        // A task handed to it afterwards ends at once: nothing outlives the dictation.
        auto late = waiting_task();
        session->own(late);
        EXPECT_TRUE(aborted(late));
        unowned.abort();
        (void)unowned.join();
    }
}

TEST_F(DictationRegister, OnlyTheLatestUnendedDictationIsLive) {
    EXPECT_EQ(dictations_.live(dictations_.lock()), nullptr);
    const Session first = dictations_.begin(dictations_.lock());
    EXPECT_EQ(first->number(), 1u);
    EXPECT_EQ(dictations_.live(dictations_.lock()), first);
    const Session second = dictations_.begin(dictations_.lock());
    EXPECT_EQ(second->number(), 2u);
    EXPECT_EQ(dictations_.latest(), 2u);
    EXPECT_TRUE(first->ended());
    EXPECT_EQ(dictations_.live(dictations_.lock()), second);
    dictations_.end(dictations_.lock(), *second);
    EXPECT_EQ(dictations_.live(dictations_.lock()), nullptr);
    // Ending twice is ending once.
    dictations_.end(dictations_.lock(), *second);
    EXPECT_TRUE(second->ended());
}

TEST_F(DictationRegister, APasteCommitsOnlyWhileItsDictationIsLive) {
    const Session pasting = dictations_.begin(dictations_.lock());
    EXPECT_FALSE(pasting->paste_committed());
    EXPECT_TRUE(dictations_.commit_paste(dictations_.lock(), *pasting));
    EXPECT_TRUE(pasting->paste_committed());

    const Session cancelled = dictations_.begin(dictations_.lock());
    dictations_.end(dictations_.lock(), *cancelled);
    EXPECT_FALSE(dictations_.commit_paste(dictations_.lock(), *cancelled));
    EXPECT_FALSE(cancelled->paste_committed());
}

TEST_F(DictationRegister, ADelayedToastHideLeavesANewerDictationsToastAlone) {
    (void)dictations_.begin(dictations_.lock());
    const auto first_showing = dictations_.note_toast_shown();
    // A later toast of the same dictation does not take the earlier hide's turn away.
    const auto second_showing = dictations_.note_toast_shown();
    EXPECT_TRUE(dictations_.toast_hide_allowed(first_showing));
    EXPECT_TRUE(dictations_.toast_hide_allowed(second_showing));

    // A newer dictation merely starting leaves the old toast's hide to run.
    (void)dictations_.begin(dictations_.lock());
    EXPECT_TRUE(dictations_.toast_hide_allowed(first_showing));
    // Once it shows the toast itself, the old hide no longer hides it.
    const auto newer_showing = dictations_.note_toast_shown();
    EXPECT_FALSE(dictations_.toast_hide_allowed(first_showing));
    EXPECT_TRUE(dictations_.toast_hide_allowed(newer_showing));
}

TEST_F(DictationRegister, AStartInFlightRemembersAStopAskedForMeanwhile) {
    struct Case {
        const char* name;
        bool stop_asked;
    };
    for (const Case c : {Case{"no stop", false}, Case{"a stop", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dictations_.claim_start());
        // A second start while one is in flight claims nothing.
        EXPECT_FALSE(dictations_.claim_start());
        if (c.stop_asked) dictations_.start_request().lock().value()->stop_requested = true;
        EXPECT_EQ(dictations_.finish_start(), c.stop_asked);
        EXPECT_FALSE(dictations_.start_request().lock().value()->in_flight);
    }
}

// Each key event is decided against the flow and the start in flight together.
TEST_F(DictationRegister, AKeyEventIsDecidedAgainstTheFlowAndTheStartInFlight) {
    using enum RecordingState;
    enum class Event { StartPress, StopPress, TogglePress };
    struct Case {
        Event event;
        RecordingState flow;
        bool in_flight;
        bool stop_asked;
        KeyDecision decision;
        // The start in flight afterwards, and whether it stops once started.
        bool in_flight_after;
        bool stop_after;
    };
    const std::vector<Case> cases = {
        {Event::StartPress, Idle, false, false, KeyDecision::Start, true, false},
        {Event::StartPress, Error, false, false, KeyDecision::Start, true, false},
        {Event::StartPress, Recording, false, false, KeyDecision::Ignored, false, false},
        {Event::StartPress, Stopping, false, false, KeyDecision::Ignored, false, false},
        {Event::StartPress, Idle, true, false, KeyDecision::StartInFlight, true, false},
        {Event::StopPress, Recording, false, false, KeyDecision::Stop, false, false},
        {Event::StopPress, Starting, false, false, KeyDecision::Stop, false, false},
        {Event::StopPress, Transcribing, false, false, KeyDecision::Ignored, false, false},
        {Event::StopPress, Idle, false, false, KeyDecision::Ignored, false, false},
        {Event::StopPress, Idle, true, false, KeyDecision::StopRemembered, true, true},
        {Event::StopPress, Idle, true, true, KeyDecision::StopAlreadyRemembered, true, true},
        {Event::TogglePress, Idle, false, false, KeyDecision::Start, true, false},
        {Event::TogglePress, Error, false, false, KeyDecision::Start, true, false},
        {Event::TogglePress, Recording, false, false, KeyDecision::Stop, false, false},
        {Event::TogglePress, Starting, false, false, KeyDecision::Stop, false, false},
        {Event::TogglePress, Transcribing, false, false, KeyDecision::Ignored, false, false},
        {Event::TogglePress, ExecutingAction, false, false, KeyDecision::Ignored, false, false},
        {Event::TogglePress, Idle, true, false, KeyDecision::StopRemembered, true, true},
        {Event::TogglePress, Recording, true, true, KeyDecision::StopAlreadyRemembered, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.event)) + " in " + log_name(c.flow) +
                     (c.in_flight ? ", start in flight" : "") + (c.stop_asked ? ", stop asked" : ""));
        Dictations dictations;
        dictations.flow_cell().lock().value()->state_machine.force_transition(c.flow);
        dictations.flow_cell().lock().value()->current = c.flow;
        *dictations.start_request().lock().value() = StartRequest{c.in_flight, c.stop_asked};
        const KeyOutcome outcome = c.event == Event::StartPress  ? dictations.start_press()
                                   : c.event == Event::StopPress ? dictations.stop_press()
                                                                 : dictations.toggle_press();
        EXPECT_EQ(outcome.decision, c.decision);
        EXPECT_EQ(outcome.flow, c.flow);
        const StartRequest after = *dictations.start_request().lock().value();
        EXPECT_EQ(after.in_flight, c.in_flight_after);
        EXPECT_EQ(after.stop_requested, c.stop_after);
    }
}

TEST_F(DictationRegister, TheActionStateBelongsToTheLatestActionsDictation) {
    dictations_.note_action_of(3);
    EXPECT_TRUE(dictations_.action_still_of(3));
    dictations_.note_action_of(5);
    EXPECT_FALSE(dictations_.action_still_of(3));
}

}  // namespace
}  // namespace tavrin::dictation
