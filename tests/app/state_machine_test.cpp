// The recording flow: the table of allowed changes, the forced recoveries, the log lines and
// the "recording-state-changed" event that every change sends.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "commands/recording_state.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "state_fixture.hpp"
#include "dictation/state_machine.hpp"
#include "support/flow_steps.hpp"

namespace tavrin {
namespace {

using fw::log::Level;
using test_support::transition_state;
using test::CapturedLog;
using test::StateApp;

// Log target of RecordingStateMachine's own "[FLOW]" lines; kAppTarget holds transition_state's
// lines and kUnifiedTarget the poisoned-lock warning.
constexpr const char* kMachineTarget = "tavrin_app_lib::state_machine";
constexpr const char* kAppTarget = "tavrin_app_lib";
constexpr const char* kUnifiedTarget = "tavrin_app_lib::state::unified_state";

// Written out on its own so the tests do not read the production table back.
// Rows: from, columns: to, both in the order Idle, Starting, Recording, Stopping,
// Transcribing, ExecutingAction, Error; 'y' allowed, '-' refused.
const std::map<RecordingState, std::string> kExpectedTable = {
    {RecordingState::Idle, "yy----y"},         {RecordingState::Starting, "yyy---y"},
    {RecordingState::Recording, "--yy--y"},    {RecordingState::Stopping, "y--yy-y"},
    {RecordingState::Transcribing, "y---yyy"}, {RecordingState::ExecutingAction, "y----yy"},
    {RecordingState::Error, "y-----y"},
};

// The first name is log_name, used in log lines and error texts. The second is serialized_name,
// used in event payloads and command answers.
const std::map<RecordingState, std::pair<std::string, std::string>> kNames = {
    {RecordingState::Idle, {"Idle", "idle"}},
    {RecordingState::Starting, {"Starting", "starting"}},
    {RecordingState::Recording, {"Recording", "recording"}},
    {RecordingState::Stopping, {"Stopping", "stopping"}},
    {RecordingState::Transcribing, {"Transcribing", "transcribing"}},
    {RecordingState::ExecutingAction, {"ExecutingAction", "executingAction"}},
    {RecordingState::Error, {"Error", "error"}},
};

// Indexes the row string by the enum's integer value, so it relies on the enum counting 0 to 6 in
// the column order. For example, Stopping's row "y--yy-y" at Transcribing (4) gives 'y', allowed,
// and at Recording (2) gives '-', refused. at() throws on a from state missing from the table.
bool expected_allowed(RecordingState from, RecordingState to) {
    return kExpectedTable.at(from)[static_cast<std::size_t>(to)] == 'y';
}

// Forces the machine and sets the cached current under one lock, so the two never disagree. Any
// from state is reachable this way, even where no allowed path leads. The FORCE lines this logs
// are why the tests clear the log afterwards.
void put_flow_at(state::AppState& app_state, RecordingState at) {
    auto lock = app_state.dictations->flow_cell().lock_ignoring_poison();
    lock->state_machine.force_transition(at);
    lock->current = at;
}

TEST(RecordingStateNames, LogAndSerialisedNames) {
    // Guards the loops and tables below: a new state would need a new row and column in
    // kExpectedTable and a new entry in kNames.
    ASSERT_EQ(kAllRecordingStates.size(), 7u);
    for (auto state : kAllRecordingStates) {
        EXPECT_EQ(log_name(state), kNames.at(state).first);
        EXPECT_EQ(serialized_name(state), kNames.at(state).second);
    }
}

TEST(RecordingStateMachineTable, EveryPairIsAllowedOrRefusedAsTheTableSays) {
    CapturedLog log;
    for (auto from : kAllRecordingStates) {
        for (auto to : kAllRecordingStates) {
            SCOPED_TRACE(std::string(log_name(from)) + " -> " + log_name(to));
            // A fresh machine for each pair keeps one pair's outcome from carrying over into the
            // next.
            RecordingStateMachine machine;
            machine.force_transition(from);
            // Cleared after the force, so only the lines of transition() itself are checked.
            log.clear();
            const auto result = machine.transition(to);
            const std::string pair = std::string(log_name(from)) + " -> " + log_name(to);
            EXPECT_TRUE(log.has(Level::Info, kMachineTarget, "[FLOW] Attempting state transition: " + pair));
            if (expected_allowed(from, to)) {
                EXPECT_TRUE(result.ok());
                EXPECT_EQ(machine.current(), to);
                EXPECT_TRUE(log.has(Level::Info, kMachineTarget, "[FLOW] State transition VALID: " + pair));
            } else {
                // Uses ASSERT here because error() is read on the next line and is only meaningful
                // on a failed result.
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), "Transition not allowed by state machine rules: " + pair);
                EXPECT_EQ(machine.current(), from);
                EXPECT_TRUE(log.has(Level::Error, kMachineTarget, "[FLOW] State transition INVALID: " + pair));
            }
        }
    }
}

TEST(RecordingStateMachineTable, FollowUpLineOfEachKindOfChange) {
    struct Case {
        RecordingState from, to;
        std::optional<std::pair<Level, std::string>> line;
    };
    using S = RecordingState;
    // The Error rows show that the recovery warning depends only on leaving Error, even back into
    // Error. A change to Error is an error-level line naming the state it came from. The nullopt
    // cases check that ordinary steps log only the two standard lines.
    const std::vector<Case> cases = {
        {S::Transcribing, S::Idle, {{Level::Info, "[FLOW] Completed transcription flow (voice-to-text), now idle"}}},
        {S::Transcribing, S::ExecutingAction, {{Level::Info, "[FLOW] Starting action execution (voice-to-action)"}}},
        {S::ExecutingAction, S::Idle, {{Level::Info, "[FLOW] Action execution complete, now idle"}}},
        {S::Error, S::Idle, {{Level::Warn, "[FLOW] Recovering from error state to Idle"}}},
        {S::Error, S::Error, {{Level::Warn, "[FLOW] Recovering from error state to Error"}}},
        {S::Stopping, S::Error, {{Level::Error, "[FLOW] Entered error state from Stopping"}}},
        {S::Idle, S::Error, {{Level::Error, "[FLOW] Entered error state from Idle"}}},
        {S::Transcribing, S::Transcribing, std::nullopt},
        {S::Idle, S::Starting, std::nullopt},
        {S::Stopping, S::Idle, std::nullopt},
    };
    CapturedLog log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(log_name(c.from)) + " -> " + log_name(c.to));
        RecordingStateMachine machine;
        machine.force_transition(c.from);
        log.clear();
        ASSERT_TRUE(machine.transition(c.to).ok());
        const std::string pair = std::string(log_name(c.from)) + " -> " + log_name(c.to);
        std::vector<std::string> expected = {"[FLOW] Attempting state transition: " + pair,
                                             "[FLOW] State transition VALID: " + pair};
        if (c.line) expected.push_back(c.line->second);
        // Compares the whole sequence of messages, so any extra line from the machine fails the
        // case, not just a missing one.
        EXPECT_EQ(log.messages(kMachineTarget), expected);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line->first, kMachineTarget, c.line->second));
        }
    }
}

// force_transition returns the state it replaced. Idle→Recording is refused by the table (Idle's
// row "yy----y" has '-' at index 2), so the warning follows. Recording→Stopping is allowed ('y' at
// index 3 of "--yy--y"), so only the FORCE line appears.
TEST(RecordingStateMachineTable, ForceSetsAnyStateAndWarnsWhenTheTableWouldRefuse) {
    CapturedLog log;
    RecordingStateMachine machine;
    EXPECT_EQ(machine.force_transition(RecordingState::Recording), RecordingState::Idle);
    EXPECT_EQ(machine.current(), RecordingState::Recording);
    EXPECT_EQ(
        log.messages(kMachineTarget),
        (std::vector<std::string>{"[FLOW] FORCE setting state from Idle to Recording (bypassing validation)",
                                  "[FLOW] WARNING: Forced transition Idle -> Recording would normally be INVALID"}));
    log.clear();
    EXPECT_EQ(machine.force_transition(RecordingState::Stopping), RecordingState::Recording);
    EXPECT_EQ(
        log.messages(kMachineTarget),
        (std::vector<std::string>{"[FLOW] FORCE setting state from Recording to Stopping (bypassing validation)"}));
}

// transition_state over all 49 pairs, without and with an error text; the page "observer"
// counts the deliveries (twice while a pill exists: application-wide and through "pill").
class TransitionStateTable : public ::testing::TestWithParam<bool> {};

// Runs 2 × 49 = 98 pairs for each parameter, all inside one application: put_flow_at resets the
// flow before each pair, and the events and log are cleared.
TEST_P(TransitionStateTable, EveryPairMovesTheFlowAndAnnouncesTheStateAfterwards) {
    const bool with_pill = GetParam();
    StateApp app(with_pill ? std::vector<std::string>{"observer", "pill"} : std::vector<std::string>{"observer"});
    auto observer = app.page("observer");
    ASSERT_TRUE(observer);
    CapturedLog log;

    for (const auto& error : {std::optional<std::string>{}, std::optional<std::string>{"boom"}}) {
        for (auto from : kAllRecordingStates) {
            for (auto to : kAllRecordingStates) {
                SCOPED_TRACE(std::string(log_name(from)) + " -> " + log_name(to) + (error ? " with error" : ""));
                put_flow_at(app.app_state(), from);
                observer->clear_events();
                log.clear();

                transition_state(app.handle(), to, error);

                const bool allowed = expected_allowed(from, to);
                // A refused change is still forced when the target is Error, or when the target is
                // Idle and either the flow is in Error or an error text is given. For example,
                // Recording→Idle is refused (Recording's row starts with '-'): it stays Recording
                // without an error and is forced to Idle with "boom".
                const bool forced =
                    !allowed && (to == RecordingState::Error ||
                                 (to == RecordingState::Idle && (from == RecordingState::Error || error)));
                // A refused change that is not forced leaves the flow at from, but the event below
                // is still sent and announces that unchanged state.
                const RecordingState after = allowed || forced ? to : from;
                EXPECT_EQ(state::get_recording_state(app.app_state()), after);
                {
                    // Kept in its own block so the flow lock is released before the next pair
                    // calls put_flow_at, which takes it again.
                    auto lock = app.app_state().dictations->flow_cell().lock_ignoring_poison();
                    EXPECT_EQ(lock->state_machine.current(), after);
                }

                // The payload names the state the flow ended in, not the one asked for. It carries
                // the error text, or null when there was none, even when the change was refused.
                const fw::Json expected_payload = {{"state", kNames.at(after).second},
                                                   {"error", error ? fw::Json(*error) : fw::Json(nullptr)}};
                const auto received = observer->events_named("recording-state-changed");
                // With the pill window open, the observer receives each change twice, as its
                // existing comment above describes.
                ASSERT_EQ(received.size(), with_pill ? 2u : 1u);
                for (const auto& event : received) EXPECT_EQ(event.payload, expected_payload);

                const std::string names = std::string(log_name(from)) + " to " + log_name(to);
                if (allowed) {
                    EXPECT_TRUE(log.has(Level::Debug, kAppTarget,
                                        std::string("Successfully transitioned to state: ") + log_name(to)));
                } else if (forced) {
                    EXPECT_TRUE(log.has(Level::Warn, kAppTarget,
                                        "Will force state transition from " + names + " for recovery"));
                    EXPECT_TRUE(log.has(Level::Warn, kMachineTarget,
                                        "[FLOW] FORCE setting state from " + names + " (bypassing validation)"));
                    // Every row ends in 'y', so a change to Error is always allowed. The forced
                    // branch is therefore reached only for Idle with an error text, which is why
                    // "Some(\"boom\")" is fixed here.
                    EXPECT_TRUE(log.has(Level::Debug, kAppTarget,
                                        "update_recording_state: " + std::string(log_name(from)) + " -> " +
                                            log_name(to) + ", error: Some(\"boom\")"));
                } else {
                    EXPECT_TRUE(log.has(Level::Error, kAppTarget, "Invalid state transition from " + names));
                    EXPECT_TRUE(log.has(Level::Error, kAppTarget,
                                        "Failed to transition state: Cannot transition from " + names));
                    EXPECT_TRUE(log.has(Level::Debug, kAppTarget,
                                        "update_recording_state: " + std::string(log_name(from)) + " -> " +
                                            log_name(to) + ", error: " + (error ? "Some(\"boom\")" : "None")));
                }
            }
        }
    }
}

// Names the two instances WithoutPill and WithPill instead of the numeric index gtest would use.
INSTANTIATE_TEST_SUITE_P(PillWindow, TransitionStateTable, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "WithPill" : "WithoutPill"; });

TEST(TransitionState, RecordingToIdleIsRefusedWithoutAnErrorAndForcedWithOne) {
    StateApp app({"observer"});
    auto observer = app.page("observer");
    put_flow_at(app.app_state(), RecordingState::Recording);

    // Asks the flow directly, without transition_state, to show the plain refusal and its text
    // before the forced path is tried.
    const auto update = app.app_state().dictations->change_flow(RecordingState::Idle, std::nullopt);
    ASSERT_TRUE(update.refused);
    EXPECT_EQ(dictation::refusal_text(update), "Cannot transition from Recording to Idle");

    CapturedLog log;
    transition_state(app.handle(), RecordingState::Idle, std::string("Microphone lost"));
    EXPECT_EQ(state::current_recording_state(app.handle()), RecordingState::Idle);
    // The machine logs the forced Recording→Idle warning at error level because the table refuses
    // it.
    EXPECT_TRUE(log.has(Level::Error, kMachineTarget,
                        "[FLOW] WARNING: Forced transition Recording -> Idle would normally be INVALID"));
    // back() takes the last event, which is the one sent by the forced transition.
    auto last = observer->events_named("recording-state-changed").back();
    EXPECT_EQ(last.payload, (fw::Json{{"state", "idle"}, {"error", "Microphone lost"}}));
}

TEST(TransitionState, ClosingThePillWindowDropsTheSecondDelivery) {
    StateApp app({"observer", "pill"});
    auto observer = app.page("observer");
    transition_state(app.handle(), RecordingState::Starting);
    EXPECT_EQ(app.count_events("observer", "recording-state-changed"), 2u);

    // Closing the pill removes the second delivery route; the events are cleared afterwards so
    // only the next change is counted.
    ASSERT_TRUE(app.window("pill").close().ok());
    observer->clear_events();
    transition_state(app.handle(), RecordingState::Recording);
    EXPECT_EQ(app.count_events("observer", "recording-state-changed"), 1u);
}

TEST(TransitionState, PoisonedFlowLockWarnsOncePerUpdateAndGoesOn) {
    StateApp app({"observer"});
    // Marks the flow lock poisoned. Updates recover from it, but each one logs the warning checked
    // below.
    app.app_state().dictations->flow_cell().poison_for_test();
    CapturedLog log;

    transition_state(app.handle(), RecordingState::Starting);
    EXPECT_EQ(state::get_recording_state(app.app_state()), RecordingState::Starting);
    // An exact one-element vector proves the warning is logged once for the update, not once per
    // lock taken inside it.
    EXPECT_EQ(log.messages(kUnifiedTarget),
              (std::vector<std::string>{"Recovering from poisoned mutex in UnifiedRecordingState"}));

    // Readers do not warn.
    log.clear();
    // Both the direct reader and the command read through the poisoned lock without logging the
    // warning.
    EXPECT_EQ(state::current_recording_state(app.handle()), RecordingState::Starting);
    auto answer = commands::get_current_recording_state(app.handle());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), (fw::Json{{"state", "starting"}, {"error", nullptr}}));
    EXPECT_TRUE(log.messages(kUnifiedTarget).empty());
}

TEST(GetCurrentRecordingState, AnswersTheCurrentStateAndNeverAnError) {
    StateApp app({"observer"});
    auto idle = commands::get_current_recording_state(app.handle());
    ASSERT_TRUE(idle.ok());
    // Compares the dump text, so the key order ("state" before "error") is checked as well as the
    // values.
    EXPECT_EQ(idle.value().dump(), R"({"state":"idle","error":null})");

    transition_state(app.handle(), RecordingState::Starting);
    // Idle→Starting and Starting→Recording are allowed steps. Recording→Error is allowed too
    // (every row ends in 'y'), so no step here is forced.
    transition_state(app.handle(), RecordingState::Recording);
    transition_state(app.handle(), RecordingState::Error, std::string("device gone"));
    // The error text travels with the event only.
    auto answer = commands::get_current_recording_state(app.handle());
    ASSERT_TRUE(answer.ok());
    // Although the flow entered Error with "device gone", the command reports error as null.
    EXPECT_EQ(answer.value().dump(), R"({"state":"error","error":null})");
}

TEST(GetCurrentRecordingState, WithoutAppStateAnswersTheMissingStateError) {
    // A bare TestApp, not a StateApp, so no AppState is managed and the command's state lookup
    // fails.
    test::TestApp runner(test::state_app_options());
    auto answer = commands::get_current_recording_state(runner.handle());
    ASSERT_FALSE(answer.ok());
    // The expected text is built from the same typeid name the lookup uses, so the test does not
    // depend on how the compiler spells that name.
    EXPECT_EQ(answer.error(), fw::AppHandle::missing_state_text(typeid(state::AppState).name()));
}

}  // namespace
}  // namespace tavrin
