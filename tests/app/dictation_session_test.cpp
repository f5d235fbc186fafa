// The dictation register on its own, without an application: which dictation is live, what
// ending one aborts, when a paste may still begin, and how requests take their place in line.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/dictation.hpp"
#include "dictation/key_presses.hpp"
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
    EXPECT_TRUE(dictations_.commit_paste(*pasting));
    EXPECT_TRUE(pasting->paste_committed());

    const Session cancelled = dictations_.begin(dictations_.lock());
    dictations_.end(dictations_.lock(), *cancelled);
    EXPECT_FALSE(dictations_.commit_paste(*cancelled));
    EXPECT_FALSE(cancelled->paste_committed());
}

// The gates answer without a turn of their own, so a paste never waits behind the line; a
// cancel that has arrived refuses them before its turn, and a committed paste outlives it.
TEST_F(DictationRegister, ThePasteGatesAnswerWhileTheLineIsBusyAndACancelInLineRefusesThem) {
    struct Case {
        const char* name;
        bool cancel_arrived;
        bool ended;
        bool gates_open;
    };
    for (const Case c : {Case{"live", false, false, true}, Case{"a cancel in line", true, false, false},
                         Case{"ended", false, true, false}}) {
        SCOPED_TRACE(c.name);
        Dictations dictations;
        const Session session = dictations.begin(dictations.lock());
        if (c.ended) dictations.end(dictations.lock(), *session);
        const auto busy = dictations.lock();
        if (c.cancel_arrived) dictations.raise_cancel();
        EXPECT_EQ(dictations.may_set_clipboard(*session), c.gates_open);
        EXPECT_EQ(dictations.commit_paste(*session), c.gates_open);
        EXPECT_EQ(session->paste_committed(), c.gates_open);
        // The cancel's own turn then ends the dictation unless its paste is committed.
        EXPECT_EQ(dictations.end_unless_pasting(busy, *session), !c.gates_open);
        EXPECT_EQ(session->ended(), !c.gates_open);
    }
}

TEST_F(DictationRegister, AStartInLineTakesTheNextKeyPressAsItsStopUntilItsTurnIsOver) {
    KeyPresses keys(dictations_);
    Ticket start = keys.arrive_to_start();
    EXPECT_EQ(keys.starts_in_line(), 1);
    const KeyOutcome stop = keys.toggle_press();
    EXPECT_EQ(stop.decision, KeyDecision::StopRemembered);
    ASSERT_TRUE(stop.ticket.has_value());
    // The stop's place is behind the start's.
    EXPECT_GT(stop.ticket->number(), start.number());
    const KeyOutcome again = keys.toggle_press();
    EXPECT_EQ(again.decision, KeyDecision::StopAlreadyRemembered);
    EXPECT_FALSE(again.ticket.has_value());

    keys.start_done();
    EXPECT_EQ(keys.starts_in_line(), 0);
    // Decided against the flow again: Idle, so the press starts.
    EXPECT_EQ(keys.toggle_press().decision, KeyDecision::Start);
}

// Each key event is decided against the flow and the starts in line together.
TEST_F(DictationRegister, AKeyEventIsDecidedAgainstTheFlowAndTheStartInLine) {
    using enum RecordingState;
    enum class Event { StartPress, StopPress, TogglePress };
    struct Case {
        Event event;
        RecordingState flow;
        bool in_line;
        bool stop_asked;
        KeyDecision decision;
        // A start in line afterwards.
        bool in_line_after;
    };
    const std::vector<Case> cases = {
        {Event::StartPress, Idle, false, false, KeyDecision::Start, true},
        {Event::StartPress, Error, false, false, KeyDecision::Start, true},
        {Event::StartPress, Recording, false, false, KeyDecision::Ignored, false},
        {Event::StartPress, Stopping, false, false, KeyDecision::Ignored, false},
        {Event::StartPress, Idle, true, false, KeyDecision::StartInFlight, true},
        {Event::StopPress, Recording, false, false, KeyDecision::Stop, false},
        {Event::StopPress, Starting, false, false, KeyDecision::Stop, false},
        {Event::StopPress, Transcribing, false, false, KeyDecision::Ignored, false},
        {Event::StopPress, Idle, false, false, KeyDecision::Ignored, false},
        {Event::StopPress, Idle, true, false, KeyDecision::StopRemembered, true},
        {Event::StopPress, Idle, true, true, KeyDecision::StopAlreadyRemembered, true},
        {Event::TogglePress, Idle, false, false, KeyDecision::Start, true},
        {Event::TogglePress, Error, false, false, KeyDecision::Start, true},
        {Event::TogglePress, Recording, false, false, KeyDecision::Stop, false},
        {Event::TogglePress, Starting, false, false, KeyDecision::Stop, false},
        {Event::TogglePress, Transcribing, false, false, KeyDecision::Ignored, false},
        {Event::TogglePress, ExecutingAction, false, false, KeyDecision::Ignored, false},
        {Event::TogglePress, Idle, true, false, KeyDecision::StopRemembered, true},
        {Event::TogglePress, Recording, true, true, KeyDecision::StopAlreadyRemembered, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.event)) + " in " + log_name(c.flow) +
                     (c.in_line ? ", start in line" : "") + (c.stop_asked ? ", stop asked" : ""));
        Dictations dictations;
        dictations.flow_cell().lock().value()->state_machine.force_transition(c.flow);
        dictations.flow_cell().lock().value()->current = c.flow;
        KeyPresses keys(dictations);
        std::optional<Ticket> start;
        if (c.in_line) start = keys.arrive_to_start();
        if (c.stop_asked) {
            ASSERT_EQ(keys.stop_press().decision, KeyDecision::StopRemembered);
        }
        const KeyOutcome outcome = c.event == Event::StartPress  ? keys.start_press()
                                   : c.event == Event::StopPress ? keys.stop_press()
                                                                 : keys.toggle_press();
        EXPECT_EQ(outcome.decision, c.decision);
        EXPECT_EQ(outcome.flow, c.flow);
        const bool asks = c.decision == KeyDecision::Start || c.decision == KeyDecision::Stop ||
                          c.decision == KeyDecision::StopRemembered;
        EXPECT_EQ(outcome.ticket.has_value(), asks);
        EXPECT_EQ(keys.starts_in_line() > 0, c.in_line_after);
    }
}

// Requests are decided in the order they arrived, whatever order their tasks run in; a place
// given up (a task dropped before it ran) holds nobody up.
TEST_F(DictationRegister, TurnsComeInArrivalOrderAndAGivenUpPlaceIsPassedOver) {
    struct Case {
        const char* name;
        // Which of the three tickets is dropped unused, if any.
        std::optional<int> given_up;
    };
    for (const Case c : {Case{"all three wait", std::nullopt}, Case{"the first is given up", 0},
                         Case{"the middle one is given up", 1}}) {
        SCOPED_TRACE(c.name);
        Dictations dictations;
        std::vector<std::optional<Ticket>> tickets;
        for (int i = 0; i < 3; ++i) tickets.emplace_back(dictations.arrive());
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread> waiters;
        // Started last to first, so only the line puts them in order.
        for (int i = 2; i >= 0; --i) {
            if (c.given_up == i) continue;
            waiters.emplace_back([&, i, ticket = std::move(*tickets[static_cast<std::size_t>(i)])]() mutable {
                auto turn = dictations.wait_turn(std::move(ticket));
                std::lock_guard held(mutex);
                order.push_back(i);
            });
        }
        if (c.given_up) tickets[static_cast<std::size_t>(*c.given_up)].reset();
        for (auto& waiter : waiters) waiter.join();
        std::vector<int> expected;
        for (int i = 0; i < 3; ++i) {
            if (c.given_up != i) expected.push_back(i);
        }
        EXPECT_EQ(order, expected);
        // The line goes on after them.
        auto next = dictations.lock();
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
