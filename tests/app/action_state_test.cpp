// Voice-action phases: their JSON forms, the events each change sends, the cancel command
// and the readable tool names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/action.hpp"
#include "services/action_state.hpp"
#include "state_fixture.hpp"
#include "support/recorded_events.hpp"

namespace tavrin {
namespace {

using fw::log::Level;
using services::ActionPhase;
using services::ActionState;
using services::humanize_tool_name;
using test::CapturedLog;
using test::StateApp;

// The manager's log lines carry the first target and the action commands' lines the second.
// CapturedLog::has checks level, target and text together.
constexpr const char* kTarget = "tavrin_app_lib::services::action_state";
constexpr const char* kCommandTarget = "tavrin_app_lib::commands::action";

// One phase with everything it should produce: its own JSON and the ActionState JSON built from
// it. Also its form in log lines, the event and payload the toast page receives, and one further
// log line, skipped when that text is empty.
struct PhaseCase {
    std::string name;
    ActionPhase phase;
    std::string phase_json;
    std::string state_json;
    std::string log_form;
    // The event the change sends, or empty for none.
    std::string event;
    fw::Json payload;
    std::pair<Level, std::string> line;
};

class ActionPhaseTable : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(ActionPhaseTable, JsonFormsEventsAndLogLines) {
    const PhaseCase& c = GetParam();
    EXPECT_EQ(c.phase.to_json().dump(), c.phase_json);
    EXPECT_EQ(ActionState::from_phase(c.phase).to_json().dump(), c.state_json);
    EXPECT_EQ(c.phase.log_form(), c.log_form);

    // Only a toast page exists, so whatever the transition sends is read from it.
    StateApp app({"toast"});
    auto toast = app.page("toast");
    CapturedLog log;
    // A fresh manager starts Idle, which is why each case's transition log line begins "Idle -> ".
    app.actions().transition(c.phase, app.handle());

    EXPECT_EQ(app.actions().get_phase(), c.phase);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "[ACTION] Phase transition: Idle -> " + c.log_form));
    if (!c.line.second.empty()) {
        EXPECT_TRUE(log.has(c.line.first, kTarget, c.line.second)) << c.line.second;
    }
    const auto events = toast->events();
    // Idle and Initializing send nothing; for Initializing the case instead expects a debug line
    // saying it waits for the toast.
    if (c.event.empty()) {
        EXPECT_TRUE(events.empty());
    } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_EQ(events[0].payload.dump(), c.payload.dump());
    }

    // The commands read the same manager through the handle, so their answers must agree with the
    // state JSON checked above.
    auto state = commands::get_action_state(app.handle());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.value().dump(), c.state_json);
    auto active = commands::is_action_active(app.handle());
    ASSERT_TRUE(active.ok());
    // Active means any kind but Idle, so Complete and Error still count as active.
    EXPECT_EQ(active.value(), fw::Json(c.phase.kind != ActionPhase::Kind::Idle));
}

// can_cancel is true for Initializing, Processing and ExecutingTool only. step_name is a fixed
// text, the humanized tool name, or the Complete or Error message. The Error payload names its
// step "Action" because no tool ran before it. The lambda names each case after PhaseCase::name.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionPhaseTable,
    ::testing::Values(
        PhaseCase{"Idle",
                  ActionPhase::idle(),
                  R"({"type":"Idle"})",
                  R"({"phase":{"type":"Idle"},"can_cancel":false,"step_name":null})",
                  "Idle",
                  "",
                  nullptr,
                  {}},
        PhaseCase{"Initializing",
                  ActionPhase::initializing(),
                  R"({"type":"Initializing"})",
                  R"({"phase":{"type":"Initializing"},"can_cancel":true,"step_name":"Starting"})",
                  "Initializing",
                  "",
                  nullptr,
                  {Level::Debug, "[ACTION] Waiting for toast ready signal"}},
        PhaseCase{"Processing",
                  ActionPhase::processing(),
                  R"({"type":"Processing"})",
                  R"({"phase":{"type":"Processing"},"can_cancel":true,"step_name":"Working on it"})",
                  "Processing",
                  "action-started",
                  "Working on it",
                  {Level::Debug, "[ACTION] Emitted action-started event"}},
        PhaseCase{
            "ExecutingTool",
            ActionPhase::executing_tool("createTask"),
            R"({"type":"ExecutingTool","data":"createTask"})",
            R"({"phase":{"type":"ExecutingTool","data":"createTask"},"can_cancel":true,"step_name":"Creating task"})",
            R"(ExecutingTool("createTask"))",
            "action-tool",
            fw::Json{{"tool_name", "createTask"}},
            {Level::Debug, "[ACTION] Emitted action-tool event: createTask"}},
        PhaseCase{
            "Complete",
            ActionPhase::complete("Task \"A\" created"),
            R"({"type":"Complete","data":"Task \"A\" created"})",
            R"({"phase":{"type":"Complete","data":"Task \"A\" created"},"can_cancel":false,"step_name":"Task \"A\" created"})",
            R"(Complete("Task \"A\" created"))",
            "action-complete",
            "Task \"A\" created",
            {Level::Info, "[ACTION] Emitted action-complete event: Task \"A\" created"}},
        PhaseCase{"Error",
                  ActionPhase::error("Network error"),
                  R"({"type":"Error","data":"Network error"})",
                  R"({"phase":{"type":"Error","data":"Network error"},"can_cancel":false,"step_name":"Network error"})",
                  R"(Error("Network error"))",
                  "action-error",
                  fw::Json{{"step_name", "Action"}, {"details", "Network error"}},
                  {Level::Error, "[ACTION] Emitted action-error event: Network error"}}),
    [](const auto& param_info) { return param_info.param.name; });

// current_step keeps the raw name of the last tool, even after Complete. A later Error turns it
// into the readable step name, and reset clears it.
TEST(ActionStateManagerFlow, TheLastToolNamesTheErrorStepUntilReset) {
    StateApp app({"toast"});
    auto toast = app.page("toast");
    auto& actions = app.actions();

    actions.transition(ActionPhase::processing(), app.handle());
    actions.transition(ActionPhase::executing_tool("sendEmail"), app.handle());
    actions.transition(ActionPhase::complete("Sent"), app.handle());
    EXPECT_EQ(actions.current_step(), "sendEmail");
    actions.transition(ActionPhase::error("Timed out"), app.handle());
    const auto errors = toast->events_named("action-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload.dump(), R"({"step_name":"Sending email","details":"Timed out"})");

    CapturedLog log;
    // Neither request_cancel nor reset sends an event, which is why the count below stays at the
    // four from the transitions.
    actions.request_cancel();
    EXPECT_TRUE(log.has(Level::Info, kTarget, "[ACTION] Cancellation requested"));
    actions.reset();
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "[ACTION] State reset to Idle"));
    EXPECT_FALSE(actions.is_active());
    EXPECT_FALSE(actions.is_cancel_requested());
    EXPECT_EQ(actions.current_step(), "");
    EXPECT_EQ(toast->events().size(), 4u);  // started, tool, complete, error; reset sends nothing

    // With the step cleared, the error falls back to the generic step name "Action".
    actions.transition(ActionPhase::error("Again"), app.handle());
    EXPECT_EQ(toast->events_named("action-error").back().payload.dump(), R"({"step_name":"Action","details":"Again"})");
}

// Repeating the current phase is not filtered out: it is logged and announced again, so the toast
// page sees action-started twice.
TEST(ActionStateManagerFlow, EnteringTheCurrentPhaseAnnouncesItAgain) {
    StateApp app({"toast"});
    app.actions().transition(ActionPhase::processing(), app.handle());
    CapturedLog log;
    app.actions().transition(ActionPhase::processing(), app.handle());
    EXPECT_TRUE(log.has(Level::Info, kTarget, "[ACTION] Phase transition: Processing -> Processing"));
    EXPECT_EQ(app.count_events("toast", "action-started"), 2u);
}

// The manager on its own: what a run of phases announces to the sink it is given, and that a
// refused announcement leaves the phase set.
TEST(ActionStateManagerAlone, EachRunOfPhasesAnnouncesItsEventsInOrder) {
    using test_support::RecordedEvent;
    // heard lists what the sink recorded, in order. With sink_refuses set, the sink refuses each
    // event yet still records it, so the expected list matches that of an accepting sink.
    struct Case {
        const char* name;
        std::vector<ActionPhase> phases;
        bool sink_refuses;
        std::vector<RecordedEvent> heard;
    };
    const std::vector<Case> cases = {
        {"a tool that completes",
         {ActionPhase::initializing(), ActionPhase::processing(), ActionPhase::executing_tool("createTask"),
          ActionPhase::complete("Created")},
         false,
         {{"action-started", "Working on it"},
          {"action-tool", {{"tool_name", "createTask"}}},
          {"action-complete", "Created"}}},
        {"a failure after two tools names the last",
         {ActionPhase::processing(), ActionPhase::executing_tool("getUserInfo"),
          ActionPhase::executing_tool("sendEmail"), ActionPhase::error("Timed out")},
         false,
         {{"action-started", "Working on it"},
          {"action-tool", {{"tool_name", "getUserInfo"}}},
          {"action-tool", {{"tool_name", "sendEmail"}}},
          {"action-error", {{"step_name", "Sending email"}, {"details", "Timed out"}}}}},
        {"a failure before any tool",
         {ActionPhase::processing(), ActionPhase::error("Server error")},
         false,
         {{"action-started", "Working on it"},
          {"action-error", {{"step_name", "Action"}, {"details", "Server error"}}}}},
        {"a sink that refuses every event",
         {ActionPhase::processing(), ActionPhase::executing_tool("assignTask")},
         true,
         {{"action-started", "Working on it"}, {"action-tool", {{"tool_name", "assignTask"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::RecordedEvents recorded;
        recorded.refuse(c.sink_refuses);
        services::ActionStateManager manager;
        // The manager is handed the recording sink instead of an app handle, so no pages or
        // windows take part.
        for (const auto& phase : c.phases) manager.transition(phase, recorded.sink());
        EXPECT_EQ(recorded.all(), c.heard);
        // A refused announcement does not undo the transition: the phase is the last one given. It
        // counts as active because no run here ends Idle.
        EXPECT_EQ(manager.get_phase(), c.phases.back());
        EXPECT_TRUE(manager.is_active());
    }
}

// With the manager Idle, cancelling answers null, logs at debug level, sends no event and leaves
// the cancel flag down.
TEST(CancelAction, WhileIdleOnlyLogs) {
    StateApp app({"toast"});
    CapturedLog log;
    auto answer = commands::cancel_action(app.handle());
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer.value().is_null());
    EXPECT_TRUE(log.has(Level::Debug, kCommandTarget, "[ACTION] Cancel requested but no action is active"));
    EXPECT_TRUE(app.page("toast")->events().empty());
    EXPECT_FALSE(app.actions().is_cancel_requested());
}

// The user cancelled: the pages hear that, and no failure after it.
TEST(CancelAction, WhileActiveSendsCancelledAndNoErrorAndStaysActiveUntilReset) {
    StateApp app({"toast"});
    auto toast = app.page("toast");
    app.actions().transition(ActionPhase::processing(), app.handle());
    app.actions().transition(ActionPhase::executing_tool("assignTask"), app.handle());
    // Events from setting up the action are dropped, so only what cancelling sends is counted.
    toast->clear_events();

    // The second round shows cancelling is not once-only. The phase is then Error, which still
    // counts as active, so the command cancels again and sends the event again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first cancel" : "second cancel");
        CapturedLog log;
        auto answer = commands::cancel_action(app.handle());
        ASSERT_TRUE(answer.ok());
        EXPECT_TRUE(answer.value().is_null());
        EXPECT_TRUE(log.has(Level::Info, kCommandTarget, "[ACTION] Cancelling active action"));
        EXPECT_TRUE(log.has(Level::Info, kTarget, "[ACTION] Cancellation requested"));

        const auto events = toast->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, "action-cancelled");
        EXPECT_TRUE(events[0].payload.is_null());
        toast->clear_events();

        // Cancelling sets the phase to Error with the text "Action cancelled" while sending
        // action-cancelled rather than action-error.
        EXPECT_EQ(app.actions().get_phase(), ActionPhase::error("Action cancelled"));
        EXPECT_TRUE(app.actions().is_cancel_requested());
        EXPECT_EQ(
            commands::get_action_state(app.handle()).value().dump(),
            R"({"phase":{"type":"Error","data":"Action cancelled"},"can_cancel":false,"step_name":"Action cancelled"})");
        EXPECT_EQ(commands::is_action_active(app.handle()).value(), fw::Json(true));
    }
    // reset is what turns the action inactive after a cancel.
    app.actions().reset();
    EXPECT_EQ(commands::is_action_active(app.handle()).value(), fw::Json(false));
}

TEST(ActionCommands, WithoutTheManagerAnswerTheMissingStateError) {
    // These options alone provide no ActionStateManager, as the expected missing-state error
    // shows.
    test::TestApp runner(test::state_app_options());
    // The expected text is built the way the handle reports missing state, from the type's typeid
    // name.
    const std::string missing = fw::AppHandle::missing_state_text(typeid(services::ActionStateManager).name());
    // The three commands share one signature taking just the handle, so one loop calls them
    // through pointers.
    for (auto* command : {&commands::get_action_state, &commands::is_action_active, &commands::cancel_action}) {
        auto answer = (*command)(runner.handle());
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), missing);
    }
}

// A leading lowercase verb followed by a capital, or a capitalised verb alone, becomes its -ing
// form, as in Creating and Getting. The rest is split at capitals into lowercase words. search,
// getter, list_tasks and blank input come back unchanged. PDFExport and x1Y, with no verb leading,
// are only split and lowercased. Runs of spaces collapse, leading space goes, and É and Σ keep
// their case.
TEST(HumanizeToolName, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"getUserInfo", "Getting user info"},
        {"createTask", "Creating task"},
        {"Create", "Creating"},
        {"search", "search"},
        {"list_tasks", "list_tasks"},
        {"PDFExport", "p d f export"},
        {"", ""},
        {"   ", "   "},
        {"sendEmail", "Sending email"},
        {"scheduleMeetingNow", "Scheduling meeting now"},
        {"generate", "Generating"},
        {"addTag", "Adding tag"},
        {"setDueDate", "Setting due date"},
        {"moveCard", "Moving card"},
        {"fetchDocs", "Fetching docs"},
        {"updateTask", "Updating task"},
        {"deleteNote", "Deleting note"},
        {"removeUser", "Removing user"},
        {"inviteMember", "Inviting member"},
        {"assignTask", "Assigning task"},
        {"appendRow", "Appending row"},
        {"getter", "getter"},
        {"get  two   spaces", "Getting two spaces"},
        {" getLeading", "Getting leading"},
        {"createÉtat", "Creating État"},
        {"getΣigma", "Getting Σigma"},
        {"x1Y", "x1 y"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(humanize_tool_name(input), expected) << "input: '" << input << "'";
    }
}

// The tool event carries the raw tool name; the error event carries the step name and then the
// details, in that key order.
TEST(ActionPayloads, ToolAndErrorRecords) {
    EXPECT_EQ(services::action_tool_payload("createTask").dump(), R"({"tool_name":"createTask"})");
    EXPECT_EQ(services::action_error_payload("Creating task", "boom").dump(),
              R"({"step_name":"Creating task","details":"boom"})");
}

}  // namespace
}  // namespace tavrin
