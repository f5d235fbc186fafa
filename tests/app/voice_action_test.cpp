// A spoken command end to end on the headless backend: the fake speech-to-text service returns
// the wake phrase and a command, the fake orchestrator streams the action, the pages hear the
// phases, and 3 s of virtual time later everything rests. Also rejected, missing and unusable
// credentials, server errors, an empty stream and a cancel during the stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/action.hpp"
#include "commands/audio.hpp"
#include "commands/escape_cancel_key.hpp"
#include "commands/auth.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "framework/tray.hpp"
#include "services/orchestrator/client.hpp"
#include "services/wake_word.hpp"
#include "state_fixture.hpp"
#include "support/case_name.hpp"
#include "support/dictation_app.hpp"
#include "support/eventually.hpp"
#include "support/fake_orchestrator.hpp"
#include "support/flow_steps.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using services::ActionPhase;
using services::ActionStateManager;
using test::CapturedLog;
using test_support::CaseName;
using test_support::DictationApp;
using test_support::FakeOrchestrator;
using test_support::FakeReply;
using test_support::OrchestratorReply;
using test_support::PrintTo;
using test_support::sse_event;
using test_support::transcript_reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSpoken = "Hey Yix, add milk to my shopping list";
constexpr const char* kAudioTarget = "tavrin_app_lib::commands::audio";

std::string delta(const std::string& text) {
    return sse_event("response.output_text.delta", R"("delta":")" + text + "\"");
}

OrchestratorReply successful_action() {
    return OrchestratorReply::events(
        {sse_event("response.created"),
         sse_event("response.mcp_call.in_progress", R"("call":{"name":"createTask","status":"in_progress"})"),
         sse_event("response.mcp_call.completed", R"("call":{"name":"createTask","status":"completed"})"),
         delta("Added milk"), sse_event("response.completed")});
}

class VoiceActionTest : public ::testing::Test {
protected:
    VoiceActionTest() {
        app_.handle().manage(std::make_shared<services::orchestrator::OrchestratorEndpoint>(orchestrator_.base_url()));
        fw::TrayIconOptions tray;
        tray.id = "main";
        (void)app_.handle().tray().create(tray);
    }

    // Complete credentials in memory and in the store "auth", as the web application hands them over.
    void sign_in(std::string business_domain = "acme.tavrin.test") {
        auto handle = app_.handle();
        ASSERT_TRUE(
            commands::set_mcp_credentials(handle, "tok-secret", "user-1", std::move(business_domain), "biz-9").ok());
        clear_pages();
    }

    void clear_pages() {
        (void)app_.backend().drain();
        for (const char* label : {"main", "pill", "toast", "dashboard"}) app_.backend().page(label)->clear_events();
        app_.backend().oplog().clear();
    }

    // The spoken command comes back from the speech-to-text service after a recording stopped.
    void speak(const std::string& transcript = kSpoken) {
        app_.stt().script({FakeReply::json(200, transcript_reply(transcript))});
        app_.show_window("pill");
        app_.move_flow_to_stopping();
        clear_pages();
        app_.spawn_transcription(mp3_);
    }

    // Waits (real time) until the action has ended and its 3 s reset is pending.
    void wait_for_end_of_action() { ASSERT_TRUE(app_.clock().wait_for_sleeper()); }
    void settle() {
        ASSERT_TRUE(app_.clock().run_until([&] { return app_.handle().runtime().running_tasks() == 0; }));
    }

    ActionStateManager& manager() { return *app_.handle().try_state<ActionStateManager>(); }

    // The action events the toast page heard, as "name payload".
    std::vector<std::string> action_events() {
        (void)app_.backend().drain();
        std::vector<std::string> heard;
        for (const auto& item : app_.backend().page("toast")->events()) {
            if (item.event.rfind("action-", 0) == 0) heard.push_back(item.event + " " + item.payload.dump());
        }
        return heard;
    }

    bool tray_signed_in() {
        auto record = app_.backend().tray_icon("main");
        if (!record) return false;
        for (const auto& item : record->menu) {
            if (item.id == "recording_mode") return item.enabled;
        }
        return false;
    }

    CapturedLog log_;
    FakeOrchestrator orchestrator_;
    DictationApp app_;
    const std::vector<std::uint8_t> mp3_ = test_support::short_recording_mp3();
};

TEST_F(VoiceActionTest, ASpokenCommandRunsThroughTheServiceAndRestsThreeSecondsAfterItsEnd) {
    sign_in();
    orchestrator_.script({successful_action()});
    speak();
    wait_for_end_of_action();

    const auto requests = orchestrator_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto command = services::detect_wake_phrase(kSpoken).command.value();
    EXPECT_EQ(fw::Json::parse(requests[0].body).at("query"), command);
    EXPECT_THAT(action_events(),
                ElementsAre(R"(action-started "Working on it")", R"(action-tool {"tool_name":"createTask"})",
                            R"(action-tool-done {"tool_name":"createTask"})", R"(action-complete "Added milk")"));
    EXPECT_THAT(app_.announced_states(), ElementsAre("transcribing", "executingAction"));
    EXPECT_TRUE(app_.window_visible("toast"));
    EXPECT_FALSE(app_.window_visible("pill"));
    EXPECT_EQ(manager().get_phase(), ActionPhase::complete("Added milk"));
    EXPECT_EQ(app_.operations("clipboard.set"), 0u);
    EXPECT_TRUE(log_.has(Level::Info, kAudioTarget, "[ACTION] Flow completed successfully: Added milk"));
    EXPECT_TRUE(log_.has(Level::Info, kAudioTarget, "[ACTION] user_id: user-1, business_domain: acme.tavrin.test"));
    for (const auto& record : log_.sink().records()) EXPECT_EQ(record.message.find("tok-secret"), std::string::npos);

    // Exactly the 3 s of the end-of-action delay.
    const auto before = app_.clock().now();
    settle();
    EXPECT_EQ(app_.clock().now() - before, std::chrono::seconds(3));
    EXPECT_THAT(app_.announced_states(), ElementsAre("transcribing", "executingAction", "idle"));
    EXPECT_FALSE(app_.window_visible("toast"));
    EXPECT_EQ(manager().get_phase(), ActionPhase::idle());
    EXPECT_FALSE(manager().is_cancel_requested());
}

TEST_F(VoiceActionTest, RejectedCredentialsAreForgottenEverywhereAndTheTrayShowsSignedOut) {
    sign_in();
    ASSERT_TRUE(tray_signed_in());
    orchestrator_.script({OrchestratorReply::error(401, "")});
    speak();
    wait_for_end_of_action();

    EXPECT_THAT(
        action_events(),
        ElementsAre(R"(action-started "Working on it")",
                    R"(action-error {"step_name":"Action","details":"Authentication failed"})",
                    R"(action-error {"step_name":"Action","details":"Session expired. Please re-login to Tavrin."})"));
    EXPECT_EQ(app_.handle().try_state<commands::AuthState>()->read_credentials(), commands::AuthTokens{});
    auto store = commands::open_auth_store(app_.handle());
    ASSERT_TRUE(store.ok());
    for (const char* key : {"access_token", "user_id", "business_domain", "business_id"})
        EXPECT_FALSE(store.value()->get(key)) << key;
    EXPECT_THAT(app_.received("main", "mcp-credentials-changed"), ElementsAre(fw::Json(false)));
    EXPECT_THAT(app_.received("main", "auth-status-changed"), ElementsAre(fw::Json(false)));
    EXPECT_FALSE(tray_signed_in());
    EXPECT_TRUE(log_.has(Level::Info, "tavrin_app_lib::commands::auth", "[MCP] Credentials cleared (memory + store)"));

    settle();
    EXPECT_EQ(manager().get_phase(), ActionPhase::idle());
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_FALSE(app_.window_visible("toast"));
}

struct OutcomeCase {
    const char* name;
    // None: nobody signed in.
    std::optional<std::string> business_domain;
    std::optional<OrchestratorReply> reply;
    std::string final_error;
};

class VoiceActionOutcomes : public VoiceActionTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(VoiceActionOutcomes, EndInErrorKeepTheCredentialsAndRest) {
    const auto& param = GetParam();
    if (param.business_domain) sign_in(*param.business_domain);
    if (param.reply) orchestrator_.script({*param.reply});
    speak();
    wait_for_end_of_action();

    EXPECT_EQ(manager().get_phase(), ActionPhase::error(param.final_error));
    EXPECT_EQ(orchestrator_.requests().size(), param.reply ? 1u : 0u);
    EXPECT_TRUE(app_.window_visible("toast"));
    EXPECT_THAT(app_.received("main", "mcp-credentials-changed"), IsEmpty());
    settle();
    EXPECT_EQ(manager().get_phase(), ActionPhase::idle());
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_FALSE(app_.window_visible("toast"));
    if (param.business_domain) {
        EXPECT_TRUE(app_.handle().try_state<commands::AuthState>()->read_credentials().is_complete());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VoiceActionOutcomes,
    ::testing::Values(
        OutcomeCase{"ServerError", "acme.tavrin.test", OrchestratorReply::error(500, "boom"), "Server error"},
        OutcomeCase{"NobodySignedIn", std::nullopt, std::nullopt, "Not logged in. Please log in to Tavrin first."},
        OutcomeCase{"EmptyBusinessDomain", "", std::nullopt, "Login session invalid. Please log in to Tavrin again."},
        OutcomeCase{"NoTextAndNoTool", "acme.tavrin.test",
                    OrchestratorReply::events({sse_event("response.created"), sse_event("response.completed")}),
                    "Action failed - no response from server"}),
    CaseName{});

TEST_F(VoiceActionTest, CancelDuringTheStreamEndsTheActionAtOnce) {
    sign_in();
    orchestrator_.script({OrchestratorReply::events({delta("working")}).ending(OrchestratorReply::End::Stall)});
    speak();
    ASSERT_TRUE(orchestrator_.wait_for_replies_sent(1));
    ASSERT_TRUE(commands::cancel_action(app_.handle()).ok());
    wait_for_end_of_action();

    EXPECT_THAT(app_.received("main", "action-cancelled"), ElementsAre(fw::Json(nullptr)));
    // The ended stream says nothing more: the toast keeps "Cancelled".
    EXPECT_THAT(action_events(), ElementsAre(R"(action-started "Working on it")", "action-cancelled null"));
    EXPECT_EQ(manager().get_phase(), ActionPhase::error("Cancelled"));
    EXPECT_TRUE(log_.has(Level::Error, kAudioTarget, "[ACTION] Flow failed: Action failed: Action cancelled"));
    settle();
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_FALSE(manager().is_cancel_requested());
    orchestrator_.release();
}

// A cancel of the dictation while its action runs leaves the action running, and a new
// dictation after it: the old action's end-of-action reset then returns the action state to rest
// but leaves the new dictation's flow alone.
TEST_F(VoiceActionTest, TheResetOfACancelledDictationsActionLeavesTheNextDictationAlone) {
    struct Case {
        const char* name;
        RecordingState next_at;
    };
    // One stage per run: the fake service serves one stalled stream at a time.
    for (const Case c : {Case{"transcribing", RecordingState::Transcribing}}) {
        SCOPED_TRACE(c.name);
        sign_in();
        orchestrator_.script({OrchestratorReply::events({delta("working")}).ending(OrchestratorReply::End::Stall)});
        speak();
        ASSERT_TRUE(orchestrator_.wait_for_replies_sent(1));
        ASSERT_EQ(app_.flow(), RecordingState::ExecutingAction);
        auto handle = app_.handle();
        ASSERT_TRUE(commands::cancel_recording(handle).ok());
        ASSERT_EQ(app_.flow(), RecordingState::Idle);

        // The next dictation, at the stage the old reset used to force to Idle.
        app_.move_flow_to_stopping();
        if (c.next_at == RecordingState::Transcribing) test_support::transition_state(app_.handle(), c.next_at);
        ASSERT_TRUE(commands::cancel_action(app_.handle()).ok());
        wait_for_end_of_action();
        settle();

        EXPECT_EQ(app_.flow(), c.next_at);
        EXPECT_EQ(manager().get_phase(), ActionPhase::idle());
        (void)commands::cancel_recording(handle);
        orchestrator_.release();
    }
}

// Escape stays the cancel key while the action runs: a double press cancels the action, the
// toast says so, and the flow rests once the action's reset has run.
TEST_F(VoiceActionTest, ADoubleEscapeCancelsTheRunningAction) {
    app_.install_hotkeys();
    sign_in();
    orchestrator_.script({OrchestratorReply::events({delta("working")}).ending(OrchestratorReply::End::Stall)});
    auto handle = app_.handle();
    ASSERT_TRUE(commands::register_escape_cancel_key(handle).ok());
    speak();
    ASSERT_TRUE(orchestrator_.wait_for_replies_sent(1));
    ASSERT_EQ(app_.flow(), RecordingState::ExecutingAction);
    ASSERT_TRUE(app_.escape_registered());

    app_.press(DictationApp::escape_key());
    app_.press(DictationApp::escape_key());
    // The action is over once it has given Escape back.
    ASSERT_TRUE(test::eventually([&] { return !app_.escape_registered(); }));

    EXPECT_THAT(app_.received("main", "action-cancelled"), ElementsAre(fw::Json(nullptr)));
    EXPECT_THAT(action_events(), ElementsAre(R"(action-started "Working on it")", "action-cancelled null"));
    EXPECT_TRUE(app_.window_visible("toast"));
    settle();
    EXPECT_THAT(action_events(), ElementsAre(R"(action-started "Working on it")", "action-cancelled null"));
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_EQ(manager().get_phase(), ActionPhase::idle());
    EXPECT_FALSE(app_.window_visible("toast"));
    orchestrator_.release();
}

// Passes every record on, and throws at one message: a panic in the middle of the action's
// own steps.
class ThrowingSink final : public fw::log::Sink {
public:
    ThrowingSink(std::string message, std::shared_ptr<fw::log::Sink> next)
        : message_(std::move(message)), next_(std::move(next)) {}
    bool enabled(Level level, std::string_view target) const override { return next_ && next_->enabled(level, target); }
    void write(Level level, std::string_view target, std::string_view message) override {
        if (message == message_) throw std::runtime_error("the log is gone");
        next_->write(level, target, message);
    }

private:
    std::string message_;
    std::shared_ptr<fw::log::Sink> next_;
};

// Whatever escapes the action's steps, the flow, the phases and the toast rest 3 s later.
TEST_F(VoiceActionTest, APanicDuringTheActionStillEndsInRest) {
    sign_in();
    orchestrator_.script({successful_action()});
    const auto previous = fw::log::sink();
    fw::log::set_sink(std::make_shared<ThrowingSink>("[ACTION] Calling orchestrator streaming API", previous));
    speak();
    wait_for_end_of_action();
    fw::log::set_sink(previous);
    EXPECT_EQ(app_.flow(), RecordingState::ExecutingAction);
    settle();

    EXPECT_TRUE(orchestrator_.requests().empty());
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_EQ(manager().get_phase(), ActionPhase::idle());
    EXPECT_FALSE(app_.window_visible("toast"));
}

}  // namespace
}  // namespace tavrin
