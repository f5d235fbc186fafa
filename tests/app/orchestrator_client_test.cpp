// The orchestrator client against a fake service on loopback: the request on the wire, the
// HTTP error table, every event type, streams split at awkward bytes, streams cut off or
// silent, cancels at every stage, and a refused port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "services/orchestrator/client.hpp"
#include "state_fixture.hpp"
#include "support/case_name.hpp"
#include "support/dictation_app.hpp"
#include "support/fake_orchestrator.hpp"
#include "support/recorded_events.hpp"
#include "support/resident_memory.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using services::ActionPhase;
using services::ActionStateManager;
using services::HttpClient;
using services::orchestrator::orchestrator_error;
using services::orchestrator::OrchestratorClient;
using services::orchestrator::OrchestratorConfig;
using services::orchestrator::OrchestratorErrc;
using services::orchestrator::StreamLimits;
using test::CapturedLog;
using test_support::CaseName;
using test_support::DictationApp;
using test_support::FakeOrchestrator;
using test_support::OrchestratorReply;
using test_support::PrintTo;
using test_support::sse_event;
using Kind = OrchestratorErrc;
using ::testing::ElementsAre;

// Every log assertion in the fixture matches records under this target.
constexpr const char* kTarget = "tavrin_app_lib::services::orchestrator::client";

// One announced phase change or tool end, as the toast page heard it.
struct Heard {
    // The event name and its JSON payload. Defaulted equality lets ElementsAre and vector
    // comparison match expected events against heard ones.
    std::string event;
    fw::Json payload;
    bool operator==(const Heard&) const = default;
};

// Gives gtest a readable form of a Heard in failure messages, with the payload printed as dumped
// JSON.
void PrintTo(const Heard& heard, std::ostream* out) { *out << heard.event << " " << heard.payload.dump(); }

// Builders for the expected events. The tool events carry the tool name, and completion carries
// the final message as a bare JSON string.
Heard tool(const std::string& name) { return {"action-tool", {{"tool_name", name}}}; }
Heard tool_done(const std::string& name) { return {"action-tool-done", {{"tool_name", name}}}; }
Heard complete(const std::string& message) { return {"action-complete", fw::Json(message)}; }
// The step name defaults to "Action". Other steps are passed explicitly, as for the sendEmail tool
// in the event table.
Heard error(const std::string& details, const std::string& step = "Action") {
    return {"action-error", {{"step_name", step}, {"details", details}}};
}

class OrchestratorClientTest : public ::testing::Test {
protected:
    // Every test starts with the action manager already in the processing phase, the state the
    // client expects when a stream begins. try_state is dereferenced unchecked, so the app must
    // provide the manager.
    OrchestratorClientTest() { manager().transition(ActionPhase::processing(), app_.handle()); }

    ActionStateManager& manager() { return *app_.handle().try_state<ActionStateManager>(); }

    // Builds a fresh client on each call from the given address and limits. The config is created
    // from fixed values plus the business id, and .value() relies on that creation succeeding.
    fw::Result<std::string> stream(const std::string& base_url, StreamLimits limits = {},
                                   std::optional<std::string> business_id = "biz-9") {
        const OrchestratorClient client(http_, base_url, limits);
        auto config = OrchestratorConfig::create("tok-secret", "user-1", "acme.tavrin.test", business_id).value();
        return client.stream_action("add milk", config, app_.handle(), manager());
    }
    fw::Result<std::string> stream() { return stream(orchestrator_.base_url()); }

    // The phase events and tool ends after the action started, in order.
    std::vector<Heard> heard() {
        (void)app_.backend().drain();
        // Drains the backend first. Then only the four outcome event types are kept, in arrival
        // order, so action-started and any other page events are dropped.
        std::vector<Heard> events;
        for (const auto& item : app_.backend().page("toast")->events()) {
            if (item.event == "action-tool" || item.event == "action-tool-done" || item.event == "action-complete" ||
                item.event == "action-error") {
                events.push_back({item.event, item.payload});
            }
        }
        return events;
    }

    bool logged(Level level, const std::string& message) const { return log_.has(level, kTarget, message); }

    // log_ comes first so it outlives the app, the fake service and the HTTP client. http_ is
    // rebuilt by the time-out test with other options.
    CapturedLog log_;
    DictationApp app_;
    FakeOrchestrator orchestrator_;
    std::shared_ptr<HttpClient> http_ = HttpClient::build(HttpClient::shared_client_options()).value();
};

// Compares kind and text together through orchestrator_error. The ASSERT leaves only this helper,
// and when the result unexpectedly succeeds its value is printed.
void expect_error(const fw::Result<std::string>& result, Kind kind, const std::string& message) {
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.failure(), orchestrator_error(kind, message)) << result.error();
}

TEST_F(OrchestratorClientTest, PostsTheCommandAsJsonWithoutAnAuthorisationHeader) {
    ASSERT_TRUE(stream().ok());
    const auto requests = orchestrator_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/aiComplete");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_FALSE(requests[0].header("authorization").has_value());
    // The token travels in the JSON body as accessToken, not in a header. The keys appear in
    // exactly this order.
    EXPECT_EQ(requests[0].body,
              R"({"query":"add milk","task":"add milk","businessId":"biz-9","userId":"user-1",)"
              R"("businessDomain":"acme.tavrin.test","accessToken":"tok-secret","isProperClient":true})");
    // The log gives only the task's length ("add milk" is 8 characters) and no record contains the
    // token.
    EXPECT_TRUE(logged(
        Level::Info, "[ORCHESTRATOR] Sending streaming request to: " + orchestrator_.base_url() + " (task: 8 chars)"));
    for (const auto& record : log_.sink().records()) EXPECT_EQ(record.message.find("tok-secret"), std::string::npos);
}

TEST_F(OrchestratorClientTest, ConfigRefusesAnEmptyBusinessDomainThenAnEmptyToken) {
    // Argument order is token, user id, business domain, business id. With both token and domain
    // empty, the domain error is the one reported.
    auto no_domain = OrchestratorConfig::create("", "u", "", std::nullopt);
    ASSERT_FALSE(no_domain.ok());
    EXPECT_EQ(no_domain.code(), Kind::Configuration);
    EXPECT_EQ(no_domain.error(), "Configuration error: Business domain not available");
    // With a domain present, an empty token is refused next. An empty user id and no business id
    // are accepted, as the last line shows.
    auto no_token = OrchestratorConfig::create("", "", "acme", std::nullopt);
    ASSERT_FALSE(no_token.ok());
    EXPECT_EQ(no_token.code(), Kind::Configuration);
    EXPECT_EQ(no_token.error(), "Configuration error: Access token not available");
    EXPECT_TRUE(OrchestratorConfig::create("t", "", "acme", std::nullopt).ok());
}

// ---- HTTP errors

struct HttpErrorCase {
    // phase_text is what the toast and the error phase show. kind and message make up the error
    // returned to the caller.
    const char* name;
    int status;
    std::string body;
    std::string phase_text;
    Kind kind;
    std::string message;
};

// Runs the fixture once for each row of the HTTP status table below.
class OrchestratorHttpErrors : public OrchestratorClientTest, public ::testing::WithParamInterface<HttpErrorCase> {};

// Each status gives one error event, whose text matches the final phase, and the same error value
// is returned.
TEST_P(OrchestratorHttpErrors, StatusGivesPhaseTextAndErrorAndTheBodyIsNeverReadAsEvents) {
    const auto& param = GetParam();
    orchestrator_.script({OrchestratorReply::error(param.status, param.body)});
    expect_error(stream(), param.kind, param.message);
    EXPECT_THAT(heard(), ElementsAre(error(param.phase_text)));
    EXPECT_EQ(manager().get_phase(), ActionPhase::error(param.phase_text));
}

// A well-formed delta line used as an error body. The 500 row expects it back only as error text,
// never as an announced event.
const std::string kEventBody = "data: " + sse_event("response.output_text.delta", R"("delta":"no")") + "\n";

// A 401 returns an empty message yet still shows "Authentication failed". Statuses 403, 502, 500,
// 418 and 499 append the body to their message, while 404 and 429 leave it out. Codes without a
// dedicated text fall back to the reason phrase, or to "<unknown status code>" for 499.
INSTANTIATE_TEST_SUITE_P(
    Table, OrchestratorHttpErrors,
    ::testing::Values(
        HttpErrorCase{"Unauthorized", 401, "", "Authentication failed", Kind::Auth, ""},
        HttpErrorCase{"Forbidden", 403, "forbidden", "Authentication failed", Kind::Auth, "Access denied: forbidden"},
        HttpErrorCase{"NotFound", 404, "x", "Service not found", Kind::ActionFailed, "Orchestrator endpoint not found"},
        HttpErrorCase{"RateLimited", 429, "", "Rate limited - try again later", Kind::ActionFailed,
                      "Rate limited - try again later"},
        HttpErrorCase{"BadGateway", 502, "down", "Server error", Kind::ActionFailed, "Server error: down"},
        HttpErrorCase{"ServerErrorWithEventsInTheBody", 500, kEventBody, "Server error", Kind::ActionFailed,
                      "Server error: " + kEventBody},
        HttpErrorCase{"Teapot", 418, "tea", "HTTP error 418 I'm a teapot", Kind::ActionFailed,
                      "HTTP 418 I'm a teapot: tea"},
        HttpErrorCase{"UnknownCode", 499, "", "HTTP error 499 <unknown status code>", Kind::ActionFailed,
                      "HTTP 499 <unknown status code>: "}),
    CaseName{});

TEST_F(OrchestratorClientTest, ARedirectIsAnHttpErrorAndIsNotFollowed) {
    // The Location header points back at the fake. Exactly one request arriving proves the client
    // did not follow it.
    OrchestratorReply redirect = OrchestratorReply::error(302, "");
    redirect.headers = {{"Location", orchestrator_.base_url() + "/elsewhere"}};
    orchestrator_.script({redirect});
    expect_error(stream(), Kind::ActionFailed, "HTTP 302 Found: ");
    EXPECT_EQ(orchestrator_.requests().size(), 1u);
}

TEST_F(OrchestratorClientTest, AHugeErrorBodyIsLoggedAndReturnedCutToItsFirstKiB) {
    // Two-byte characters with the cut falling inside one.
    std::string body = "x";
    // The body is "x" plus 600 two-byte characters, 1201 bytes in all. Byte 1024 is the first byte
    // of the 512th character, so a cut at 1 KiB backs off to 1023 bytes (1 + 2 × 511).
    for (int i = 0; i < 600; ++i) body += "\xC3\xA9";
    orchestrator_.script({OrchestratorReply::error(500, body + std::string(3'000'000, 'z'))});
    const auto result = stream();
    ASSERT_FALSE(result.ok());
    // The prefix is stripped because the returned error begins with "Action failed: Server error:
    // " before the body.
    const std::string kept = result.error().substr(std::string("Action failed: Server error: ").size());
    EXPECT_EQ(kept, body.substr(0, 1023));
    bool found = false;
    for (const auto& record : log_.sink().records()) {
        if (record.message.rfind("[ORCHESTRATOR] HTTP error: 500 Internal Server Error - ", 0) == 0) {
            found = true;
            // The log line is cut too, even though 3 MB of padding follows the body.
            EXPECT_LT(record.message.size(), 1200u);
        }
    }
    EXPECT_TRUE(found);
}

// ---- error bodies as the log and the page see them

struct ErrorBodyCase {
    // shown is the body as the log and the error should present it. business_id is used in the
    // config, so copies of it are what get blanked.
    const char* name;
    std::string content_type;
    std::string body;
    std::string shown;
    std::string business_id = "biz-9";
};

class OrchestratorErrorBodies : public OrchestratorClientTest, public ::testing::WithParamInterface<ErrorBodyCase> {};

// The token is "tok-secret": only whole copies of it or of the business id are blanked, after
// the body is read in the charset its reply names.
TEST_P(OrchestratorErrorBodies, AreReadInTheirCharsetAndLoseOnlyWholeSecrets) {
    const auto& param = GetParam();
    // Every case answers 503, with its own content type and raw body bytes.
    auto reply = OrchestratorReply::error(503, param.body);
    reply.content_type = param.content_type;
    orchestrator_.script({reply});
    expect_error(stream(orchestrator_.base_url(), {}, param.business_id), Kind::ActionFailed,
                 "Server error: " + param.shown);
    EXPECT_TRUE(logged(Level::Error, "[ORCHESTRATOR] HTTP error: 503 Service Unavailable - " + param.shown));
}

// Puts a zero byte after each character. This is correct UTF-16LE only for ASCII input.
std::string utf16le(std::string_view ascii) {
    std::string bytes;
    for (const char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
}

// A business id long enough that blanking 40 copies brings the end of a body cut at its 4 KiB
// into the part that is shown.
const std::string kLongBusinessId(100, 'B');
// 40 copies of 100 bytes take 4000 bytes, and the 60 y end at byte 4060. The next copy spans bytes
// 4060 to 4160, across the 4096-byte cut. The expected text ends in "***" with no z, so the copy
// the cut splits is blanked too.
const std::string kCutInsideASecret = [] {
    std::string body;
    for (int i = 0; i < 40; ++i) body += kLongBusinessId;
    return body + std::string(60, 'y') + kLongBusinessId + std::string(1000, 'z');
}();
// Each blanked copy shrinks from 100 bytes to 3, so the 4000 bytes of ids become 120. That puts
// the text around the cut within what is shown.
const std::string kCutInsideASecretShown = [] {
    std::string shown;
    for (int i = 0; i < 40; ++i) shown += "***";
    return shown + std::string(60, 'y') + "***";
}();

// A body that merely ends with the start of a secret ("to", "bi") keeps it. Latin-1 and quoted
// windows-1252 bytes are decoded, and UTF-16LE is decoded before the token is blanked. An unknown
// charset or a missing one reads as UTF-8, with an invalid byte becoming U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, OrchestratorErrorBodies,
    ::testing::Values(
        ErrorBodyCase{"EndingAsTheTokenBegins", "text/plain", "Service Unavailable: ask to",
                      "Service Unavailable: ask to"},
        ErrorBodyCase{"EndingAsTheBusinessIdBegins", "text/plain", "Service Unavailable, call Bobbi",
                      "Service Unavailable, call Bobbi"},
        ErrorBodyCase{"EndingWithAFullCopy", "text/plain", "tok-secret for biz-9, again tok-secret",
                      "*** for ***, again ***"},
        ErrorBodyCase{"CutShortInsideACopy", "text/plain", kCutInsideASecret, kCutInsideASecretShown, kLongBusinessId},
        ErrorBodyCase{"Latin1", "text/plain; charset=ISO-8859-1", "Caf\xE9 ferm\xE9", "Caf\u00e9 ferm\u00e9"},
        ErrorBodyCase{"QuotedWindows1252", R"(text/html; Charset="windows-1252")", "\x93" "busy\x94",
                      "\u201cbusy\u201d"},
        ErrorBodyCase{"Utf16WithTheToken", "text/plain; charset=utf-16le", utf16le("bad tok-secret"), "bad ***"},
        ErrorBodyCase{"UnknownCharsetReadsAsUtf8", "text/plain; charset=x-no-such-set", "caf\xC3\xA9 \xFF",
                      "caf\u00e9 \ufffd"},
        ErrorBodyCase{"NoCharsetReadsAsUtf8", "application/json", "{\"error\":\"caf\xC3\xA9\"}",
                      "{\"error\":\"caf\u00e9\"}"}),
    CaseName{});

// ---- without an application

// The client and the action state alone, hearing through a plain sink: what a page would be
// told of a stream, and the phase it leaves.
TEST(OrchestratorClientAlone, TellsTheSinkItIsGivenWhatTheStreamDid) {
    // heard lists what the sink received after action-started, and last_phase is the manager's
    // phase when the call returns.
    struct Case {
        const char* name;
        OrchestratorReply reply;
        std::vector<test_support::RecordedEvent> heard;
        ActionPhase last_phase;
    };
    // A completed tool event carrying the given name and a completed status.
    const auto tool_completed = [](const std::string& name) {
        return sse_event("response.mcp_call.completed", R"("call":{"name":")" + name + R"(","status":"completed"})");
    };
    // A successful tool run announces the start, the end and the final text. A refused login
    // announces one error under the step "Action".
    const std::vector<Case> cases = {
        {"a tool and its answer",
         OrchestratorReply::events({sse_event("response.mcp_call.in_progress", R"("call":{"name":"createTask"})"),
                                    tool_completed("createTask"),
                                    sse_event("response.output_text.delta", R"("delta":"Created")"),
                                    sse_event("response.completed")}),
         {{"action-tool", {{"tool_name", "createTask"}}},
          {"action-tool-done", {{"tool_name", "createTask"}}},
          {"action-complete", "Created"}},
         ActionPhase::complete("Created")},
        {"refused credentials",
         OrchestratorReply::error(401, "no"),
         {{"action-error", {{"step_name", "Action"}, {"details", "Authentication failed"}}}},
         ActionPhase::error("Authentication failed")},
    };
    // One fake and one client serve every case. Each case scripts a new reply and gets its own
    // recorder and manager, so nothing heard carries over.
    FakeOrchestrator orchestrator;
    const auto http = HttpClient::build(HttpClient::shared_client_options()).value();
    const OrchestratorClient client(http, orchestrator.base_url());
    const auto config =
        OrchestratorConfig::create("tok-secret", "user-1", "acme.tavrin.test", "biz-9").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orchestrator.script({c.reply});
        test_support::RecordedEvents recorded;
        ActionStateManager manager;
        // The processing transition is told to the same sink. The test expects its first record to
        // be action-started, which is checked and removed before the comparison.
        manager.transition(ActionPhase::processing(), recorded.sink());
        (void)client.stream_action("add milk", config, recorded.sink(), manager);
        auto heard = recorded.all();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.front().event, "action-started");
        heard.erase(heard.begin());
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(manager.get_phase(), c.last_phase);
    }
}

// ---- events

struct EventCase {
    // Exactly one of final_message and failure is set, and the test branches on final_message.
    // log_line, when present, must appear in a record at any level.
    const char* name;
    std::vector<std::string> events;
    // The result: a final message, or an error.
    std::optional<std::string> final_message;
    std::optional<std::string> failure;
    std::vector<Heard> heard;
    ActionPhase last_phase;
    std::optional<std::string> log_line = std::nullopt;
};

class OrchestratorEvents : public OrchestratorClientTest, public ::testing::WithParamInterface<EventCase> {};

// One scripted event list per case is checked for the returned result, the outcome events heard,
// the final phase, and an optional log line.
TEST_P(OrchestratorEvents, EachEventMovesTheMessageToolAndPhase) {
    const auto& param = GetParam();
    orchestrator_.script({OrchestratorReply::events(param.events)});
    const auto result = stream();
    if (param.final_message) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), *param.final_message);
    } else {
        expect_error(result, Kind::ActionFailed, *param.failure);
    }
    EXPECT_EQ(heard(), param.heard);
    EXPECT_EQ(manager().get_phase(), param.last_phase);
    if (param.log_line) {
        EXPECT_TRUE(log_.sink().contains(*param.log_line)) << *param.log_line;
    }
}

// The text goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string delta(const std::string& text) {
    return sse_event("response.output_text.delta", R"("delta":")" + text + "\"");
}
std::string tool_start(const std::string& name) {
    return sse_event("response.mcp_call.in_progress", R"("call":{"name":")" + name + R"(","status":"in_progress"})");
}

// A finished content part replaces the streamed "Hello" with "Hello!". Created plus completed with
// no text or tool is an error. A tool with no text completes as "Done". After response.failed the
// phase holds the text so far, yet later deltas still reach the returned error. A failure's
// service message or "Unknown error" goes to the toast while the returned text stays empty. Only
// the first content element of an output item counts. Unknown, empty or non-JSON events and
// "[DONE]" change nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, OrchestratorEvents,
    ::testing::Values(
        EventCase{
            "DeltasThenFinishedPart",
            {sse_event("response.created"), delta("Hel"), delta("lo"),
             sse_event("response.content_part.done", R"("part":{"text":"Hello!"})"), sse_event("response.completed")},
            "Hello!",
            std::nullopt,
            {complete("Hello!")},
            ActionPhase::complete("Hello!")},
        EventCase{"OnlyCreatedAndCompletedIsAnEmptyResponse",
                  {sse_event("response.created"), sse_event("response.completed")},
                  std::nullopt,
                  "Action failed - no response from server",
                  {error("Action failed - no response from server")},
                  ActionPhase::error("Action failed - no response from server"),
                  "[ORCHESTRATOR] Empty response with no tool calls - treating as error"},
        EventCase{"ToolWithoutTextIsDone",
                  {tool_start("createTask"),
                   sse_event("response.mcp_call.completed", R"("call":{"name":"createTask","status":"completed"})")},
                  "Done",
                  std::nullopt,
                  {tool("createTask"), tool_done("createTask"), complete("Done")},
                  ActionPhase::complete("Done")},
        EventCase{"FailedAfterPartialText",
                  {delta("partial"), sse_event("response.failed"), delta(" more")},
                  std::nullopt,
                  "partial more",
                  {error("partial")},
                  ActionPhase::error("partial")},
        EventCase{"FailedWithTheServiceMessage",
                  {sse_event("response.failed", R"("response":{"status":"failed","error":{"message":"quota"}})")},
                  std::nullopt,
                  "",
                  {error("quota")},
                  ActionPhase::error("quota")},
        EventCase{"FailedWithNothingToSay",
                  {sse_event("response.failed")},
                  std::nullopt,
                  "",
                  {error("Unknown error")},
                  ActionPhase::error("Unknown error")},
        // The toast shows the failure instead of staying at the tool.
        EventCase{
            "FailedOutputItemMovesThePhaseToError",
            {tool_start("sendEmail"),
             sse_event("response.output_item.done", R"("item":{"status":"failed","content":[{"text":"No mailbox"}]})")},
            std::nullopt,
            "No mailbox",
            {tool("sendEmail"), error("No mailbox", "Sending email")},
            ActionPhase::error("No mailbox"),
            "[ORCHESTRATOR] Output item done, status: failed"},
        EventCase{
            "OutputItemTextOnlyFromItsFirstElement",
            {tool_start("createTask"),
             sse_event("response.output_item.done", R"("item":{"status":"completed","content":[{},{"text":"late"}]})")},
            "Done",
            std::nullopt,
            {tool("createTask"), complete("Done")},
            ActionPhase::complete("Done")},
        EventCase{"OutputItemFillsAnEmptyMessage",
                  {sse_event("response.output_item.done", R"("item":{"content":[{"text":"Created"}]})")},
                  "Created",
                  std::nullopt,
                  {complete("Created")},
                  ActionPhase::complete("Created")},
        EventCase{
            "ToolCompletedWithoutANameUsesTheCurrentTool",
            {tool_start("createTask"), sse_event("response.mcp_call.completed", R"("call":{"status":"completed"})")},
            "Done",
            std::nullopt,
            {tool("createTask"), tool_done("createTask"), complete("Done")},
            ActionPhase::complete("Done")},
        EventCase{"ToolCompletedWithoutAStatusFailsQuietly",
                  {tool_start("createTask"), sse_event("response.mcp_call.completed", R"("call":{})")},
                  "Done",
                  std::nullopt,
                  {tool("createTask"), complete("Done")},
                  ActionPhase::complete("Done"),
                  "[ORCHESTRATOR] Tool failed: createTask (status: unknown)"},
        EventCase{"UnknownTypesEmptyTypesAndNonJsonChangeNothing",
                  {sse_event("response.in_progress"), sse_event(""), "not json", delta("ok")},
                  "ok",
                  std::nullopt,
                  {complete("ok")},
                  ActionPhase::complete("ok"),
                  "[ORCHESTRATOR] Unhandled event type: response.in_progress"},
        EventCase{"DoneMarkerDoesNotEndTheStream",
                  {delta("a"), "[DONE]", delta("b")},
                  "ab",
                  std::nullopt,
                  {complete("ab")},
                  ActionPhase::complete("ab")}),
    CaseName{});

// ---- the bytes of the stream

struct SplitCase {
    // The raw byte pieces the fake writes one after another, and the message the parsed stream
    // must produce.
    const char* name;
    std::vector<std::string> pieces;
    std::string final_message;
};

class OrchestratorStreamSplits : public OrchestratorClientTest, public ::testing::WithParamInterface<SplitCase> {};

// Uses the fake's raw endpoint so each piece is written as given, including splits inside a
// character or a line.
TEST_P(OrchestratorStreamSplits, LinesAreReadWholeHoweverTheBytesArrive) {
    orchestrator_.script({OrchestratorReply::raw_pieces(GetParam().pieces)});
    const auto result = stream(orchestrator_.raw_base_url());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), GetParam().final_message);
}

// A piece ending inside "é" is rejoined before decoding, and a line feed arriving in the next
// piece still ends the line. Spaces, CR LF and blank lines around data lines are tolerated. event,
// id and comment lines are skipped, so "event: response.failed" does not fail the action. An
// unterminated comment left at close is not counted as a cut.
INSTANTIATE_TEST_SUITE_P(
    Bytes, OrchestratorStreamSplits,
    ::testing::Values(
        // "café": the first piece ends between the two bytes of "é".
        SplitCase{"ChunkEndsInsideACharacter",
                  {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"caf\xC3", "\xA9\"}\n"},
                  "caf\xC3\xA9"},
        SplitCase{"LineFeedInTheNextChunk", {"data: " + delta("one"), "\ndata: " + delta(" two") + "\n"}, "one two"},
        SplitCase{
            "CrLfLinesAndBlanksAround", {"  data:  " + delta("x") + "  \r\n\r\n", "data:" + delta("y") + "\r\n"}, "xy"},
        SplitCase{"TwoEventsInOneChunk", {"data: " + delta("1") + "\ndata: " + delta("2") + "\n"}, "12"},
        SplitCase{"EventLinesAndCommentsAreSkipped",
                  {"event: response.failed\n: comment\nid: 7\ndata: " + delta("k") + "\n"},
                  "k"},
        SplitCase{"CommentLeftWithoutLineFeedIsNoCut", {"data: " + delta("kept") + "\n", ": keep-al"}, "kept"}),
    CaseName{});

// ---- hostile services

std::string completed() { return sse_event("response.completed"); }
// A data line followed by the blank line that ends an event.
std::string event_piece(const std::string& json) { return "data: " + json + "\n\n"; }

constexpr std::size_t kMiB = 1024 * 1024;
// A line feed followed by text shaped like a log record. The test checks that no record ever
// carries a line break.
const std::string kForged = "x\n[2099-01-01][00:00:00][ERROR][tavrin_app_lib::commands::auth] FORGED";

struct HostileCase {
    const char* name;
    std::function<OrchestratorReply()> reply;
    // raw_socket selects the fake's raw endpoint over its normal one.
    bool raw_socket;
    // limits holds the inactivity limit and then the overall limit, as the silent-stream and
    // time-out tests show.
    StreamLimits limits;
    // The final message, or the error's kind and the start of its text.
    std::optional<std::string> final_message;
    std::optional<std::pair<Kind, std::string>> failure;
    // What the toast page heard last ("action-complete" or "action-error" details) starts with.
    std::string toast_starts;
    // The upper bound on the size of the last toast text.
    std::size_t max_toast_bytes;
    // The longest any one action may take here.
    std::chrono::milliseconds within;
};

class OrchestratorHostile : public OrchestratorClientTest, public ::testing::WithParamInterface<HostileCase> {};

// Each case must end with the expected result and toast, within its time, with bounded log volume
// and bounded memory growth.
TEST_P(OrchestratorHostile, EndsReadablyWithTheLogAndMemoryBounded) {
    const auto& param = GetParam();
    orchestrator_.script({param.reply()});
    // Measures how much resident memory grows from here. It is read right after the call, before
    // the checks allocate anything.
    test_support::ResidentRise memory;
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        stream(param.raw_socket ? orchestrator_.raw_base_url() : orchestrator_.base_url(), param.limits);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::size_t rise = memory.rise_bytes();

    if (param.final_message) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), *param.final_message);
        EXPECT_EQ(manager().get_phase(), ActionPhase::complete(*param.final_message));
    } else {
        // Output is cut to 200 characters because some cases stream megabytes.
        ASSERT_FALSE(result.ok()) << result.value().substr(0, 200);
        EXPECT_EQ(result.code(), param.failure->first) << result.error();
        // The expected prefix is built through orchestrator_error, so it includes the text that
        // the error kind adds, such as "Network error: ".
        const std::string prefix = orchestrator_error(param.failure->first, param.failure->second).message;
        EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
        EXPECT_EQ(manager().get_phase().kind, ActionPhase::Kind::Error);
    }
    const auto events = heard();
    ASSERT_FALSE(events.empty());
    const Heard& last = events.back();
    // A completion carries the message as its whole payload, and an error carries it under
    // "details".
    const std::string toast =
        last.event == "action-complete" ? last.payload.get<std::string>() : last.payload["details"].get<std::string>();
    EXPECT_EQ(toast.rfind(param.toast_starts, 0), 0u) << toast.substr(0, 200);
    EXPECT_LE(toast.size(), param.max_toast_bytes);
    EXPECT_LT(took, param.within);

    // What reaches the daily file (info and above): small, one line per record, no secret.
    std::size_t logged = 0;
    for (const auto& record : log_.records()) {
        // The line-break check applies to every record. The size and secret checks skip levels
        // more verbose than Info, which compare greater.
        EXPECT_EQ(record.message.find_first_of("\n\r"), std::string::npos) << record.message.substr(0, 200);
        if (record.level > Level::Info) continue;
        logged += record.message.size();
        EXPECT_EQ(record.message.find("tok-secret"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("biz-9"), std::string::npos) << record.message;
    }
    EXPECT_LT(logged, 16u * 1024) << "log bytes";
    // Far below what the stream sent where it was large: nothing holds it whole.
    EXPECT_LT(rise, 64 * kMiB) << "resident memory rise";
}

// One delta event carrying 1 MiB of 'x'. The first case sends it 100 times, about 100 MiB in all.
const std::string kMegabyteDelta = event_piece(delta(std::string(kMiB, 'x')));
// The kept message is kMaxActionMessageBytes of 'x' followed by kMessageCutNote. Both the return
// value and the toast must equal it.
const std::string kCutMessage =
    std::string(services::orchestrator::kMaxActionMessageBytes, 'x') + services::orchestrator::kMessageCutNote;

// Each .then piece is text, delay and repeat count. Comments, pings, unknown types, "[DONE]" and
// empty events repeated every 50 ms never reset the 400 ms inactivity limit. Deltas 150 ms apart
// do: 10 of them take 1.5 s and give "xxxxxxxxxx". A reset or a cut after completed still
// succeeds; before it, or inside a data line, it is a network error. An echoed request shows the
// token and business id as "***".
INSTANTIATE_TEST_SUITE_P(
    Table, OrchestratorHostile,
    ::testing::Values(
        HostileCase{"HugeDeltasKeepTheFirst64KiBAndSaySo",
                    [] { return OrchestratorReply::repeated(kMegabyteDelta, 100).then({{event_piece(completed())}}); },
                    false, StreamLimits{}, kCutMessage, std::nullopt, kCutMessage, kCutMessage.size(), 120s},
        HostileCase{"KeepAlivesAloneEndAsANetworkError",
                    [] {
                        // 10,000 keep-alives 50 ms apart would run 500 s. The 400 ms inactivity
                        // limit ends the call well inside the 5 s budget.
                        return OrchestratorReply::events({sse_event("response.created")})
                            .then({{": keep-alive\n\n", 50ms, 10'000}});
                    },
                    false, StreamLimits{400ms, 10min}, std::nullopt,
                    std::pair{Kind::Network, std::string("Timeout was reached")}, "Network error: Timeout was reached",
                    1024, 5s},
        // Lines that are not events of the action do not hold the inactivity limit off either.
        HostileCase{"PingDataLinesAloneEndAsANetworkError",
                    [] {
                        return OrchestratorReply::events({sse_event("response.created")})
                            .then({{"data: ping\n\n", 50ms, 10'000}});
                    },
                    false, StreamLimits{400ms, 10min}, std::nullopt,
                    std::pair{Kind::Network, std::string("Timeout was reached")}, "Network error: Timeout was reached",
                    1024, 5s},
        HostileCase{"UnknownEventTypesAloneEndAsANetworkError",
                    [] {
                        return OrchestratorReply::events({sse_event("response.created")})
                            .then({{event_piece(sse_event("response.in_progress")), 50ms, 10'000}});
                    },
                    false, StreamLimits{400ms, 10min}, std::nullopt,
                    std::pair{Kind::Network, std::string("Timeout was reached")}, "Network error: Timeout was reached",
                    1024, 5s},
        HostileCase{"DoneMarkersAndUntypedEventsAloneEndAsANetworkError",
                    [] {
                        return OrchestratorReply::events({sse_event("response.created")})
                            .then({{"data: [DONE]\n\ndata: {}\n\n", 50ms, 10'000}});
                    },
                    false, StreamLimits{400ms, 10min}, std::nullopt,
                    std::pair{Kind::Network, std::string("Timeout was reached")}, "Network error: Timeout was reached",
                    1024, 5s},
        HostileCase{"EventsFarApartHoldTheLimitOffAmongPings",
                    [] {
                        // Ten rounds, each a ping plus a delta and 150 ms apart, then the
                        // completion with no delay. Every gap stays under 400 ms.
                        return OrchestratorReply::events({sse_event("response.created")})
                            .then({{"data: ping\n\n" + event_piece(delta("x")), 150ms, 10},
                                   {event_piece(completed()), 0ms}});
                    },
                    false, StreamLimits{400ms, 10min}, std::string("xxxxxxxxxx"), std::nullopt, "xxxxxxxxxx", 1024,
                    10s},
        HostileCase{"AnEchoedRequestLosesTheTokenAndBusinessId",
                    [] {
                        // The fake echoes the request body after the given text. The user id and
                        // domain stay visible; the token and business id do not.
                        auto reply = OrchestratorReply::error(422, "rejected: ");
                        reply.echo_request = true;
                        return reply;
                    },
                    false, StreamLimits{}, std::nullopt,
                    std::pair{Kind::ActionFailed,
                              std::string(R"(HTTP 422 Unprocessable Entity: rejected: {"query":"add milk","task":)"
                                          R"("add milk","businessId":"***","userId":"user-1",)"
                                          R"("businessDomain":"acme.tavrin.test","accessToken":"***")")},
                    "HTTP error 422", 1024, 10s},
        HostileCase{"AResetAfterCompletionIsTheSuccess",
                    [] {
                        return OrchestratorReply::events({delta("Created the task"), completed()})
                            .ending(OrchestratorReply::End::Reset);
                    },
                    true, StreamLimits{}, std::string("Created the task"), std::nullopt, "Created the task", 1024, 10s},
        HostileCase{"AChunkedStreamCutAfterCompletionIsTheSuccess",
                    [] {
                        return OrchestratorReply::events({delta("Created the task"), completed()})
                            .ending(OrchestratorReply::End::CloseMidStream);
                    },
                    false, StreamLimits{}, std::string("Created the task"), std::nullopt, "Created the task", 1024,
                    10s},
        HostileCase{"AResetBeforeCompletionIsANetworkError",
                    [] { return OrchestratorReply::events({delta("half")}).ending(OrchestratorReply::End::Reset); },
                    true, StreamLimits{}, std::nullopt, std::pair{Kind::Network, std::string()},
                    "Network error: ", 1024, 10s},
        HostileCase{"ACloseInsideAnEventLineIsANetworkError",
                    [] {
                        // The second piece is a data line with no line feed, so the connection
                        // closes partway through that line.
                        return OrchestratorReply::raw_pieces(
                            {event_piece(delta("kept")), R"(data: {"type":"response.output_text.delta","del)"});
                    },
                    true, StreamLimits{}, std::nullopt,
                    std::pair{Kind::Network, std::string("the connection closed inside an event line")},
                    "Network error: the connection closed inside an event line", 1024, 10s},
        HostileCase{
            "LineFeedsInTheServicesTextsForgeNoLogLine",
            [] {
                // Dumping to JSON escapes the line feed, and trimming the quotes lets it sit
                // inside tool_start's string. The decoded tool name and failure message therefore
                // hold a real line feed, which the toast keeps.
                const fw::Json forged(kForged);
                return OrchestratorReply::events(
                    {tool_start(forged.dump().substr(1, forged.dump().size() - 2)),
                     sse_event("response.failed", R"("response":{"error":{"message":)" + forged.dump() + "}}")});
            },
            false, StreamLimits{}, std::nullopt, std::pair{Kind::ActionFailed, std::string()}, kForged, 1024, 10s}),
    CaseName{});

TEST_F(OrchestratorClientTest, AStreamClosedMidwayIsANetworkFailureNotASuccess) {
    // Runs once over the chunked endpoint and once over the raw one. Both end the same way after a
    // terminated partial delta.
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw socket" : "chunked");
        auto reply = OrchestratorReply::raw_pieces({"data: " + delta("partial") + "\n"})
                         .ending(OrchestratorReply::End::CloseMidStream);
        orchestrator_.script({std::move(reply)});
        // A single delta with no completion, then an early close. Neither endpoint may report this
        // as a success.
        const auto result = stream(raw ? orchestrator_.raw_base_url() : orchestrator_.base_url());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.code(), Kind::Network) << result.error();
        const auto phase = manager().get_phase();
        EXPECT_EQ(phase.kind, ActionPhase::Kind::Error);
        EXPECT_EQ(phase.text.rfind("Network error: ", 0), 0u) << phase.text;
    }
}

TEST_F(OrchestratorClientTest, ASilentStreamTimesOutAfterTheInactivityLimitAsANetworkFailure) {
    // One delta arrives and then nothing more. Only the 300 ms inactivity limit can end the call.
    orchestrator_.script({OrchestratorReply::events({delta("started")}).ending(OrchestratorReply::End::Stall)});
    const auto started = std::chrono::steady_clock::now();
    const auto result = stream(orchestrator_.base_url(), StreamLimits{300ms, 10min});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    // The returned error gives the limit in milliseconds. The phase shows the same text with
    // "Network error: " in front.
    EXPECT_EQ(result.failure(), orchestrator_error(Kind::Network, "Timeout was reached: no data received for 300 ms"));
    EXPECT_EQ(manager().get_phase(),
              ActionPhase::error("Network error: Timeout was reached: no data received for 300 ms"));
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(
        logged(Level::Error, "[ORCHESTRATOR] Stream read error: Timeout was reached: no data received for 300 ms"));
}

TEST_F(OrchestratorClientTest, AStreamLongerThanTheSharedTimeOutRunsOnWhileItTalks) {
    // Shared whole-request limit 200 ms; the stream takes about 600 ms with no silence over 100 ms.
    auto options = HttpClient::shared_client_options();
    // A 200 ms whole-request limit on the shared client, shorter than the stream below.
    options.request_timeout = 200ms;
    http_ = HttpClient::build(options).value();
    // One event whose bytes trickle in over about 600 ms.
    OrchestratorReply reply;
    reply.pieces.push_back({R"(data: {"type":"response.output_text.delta","delta":")", 0ms});
    // Twelve single-dot pieces 50 ms apart make about 600 ms in all, with no gap near the 1 s
    // inactivity limit. The message is twelve dots.
    for (int i = 0; i < 12; ++i) reply.pieces.push_back({".", 50ms});
    reply.pieces.push_back({"\"}\n", 0ms});
    orchestrator_.script({reply});
    const auto talking = stream(orchestrator_.base_url(), StreamLimits{1s, 10min});
    ASSERT_TRUE(talking.ok()) << talking.error();
    EXPECT_EQ(talking.value(), "............");

    // The overall limit still ends it.
    orchestrator_.script({reply});
    // The same reply with a 250 ms overall limit is cut short as a network error.
    const auto cut = stream(orchestrator_.base_url(), StreamLimits{1s, 250ms});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.code(), Kind::Network);
}

TEST_F(OrchestratorClientTest, ARefusedPortIsANetworkFailure) {
    // The phase text equals the returned error and contains the connection failure text.
    const auto result = stream(test_support::refused_base_url());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), Kind::Network);
    const auto phase = manager().get_phase();
    EXPECT_EQ(phase.text, result.error());
    EXPECT_NE(phase.text.find("Couldn't connect to server"), std::string::npos) << phase.text;
}

// ---- cancel

struct CancelCase {
    const char* name;
    // after_requests is how many requests the fake must have received before cancelling.
    // extra_wait is slept after that, so the cancel lands at a chosen stage.
    OrchestratorReply reply;
    // Wait for this many requests at the fake before cancelling; none: cancel before the call.
    std::optional<std::size_t> after_requests;
    std::chrono::milliseconds extra_wait{0};
};

class OrchestratorCancel : public OrchestratorClientTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(OrchestratorCancel, EndsTheCallAtOnceWithCancelled) {
    const auto& param = GetParam();
    orchestrator_.script({param.reply});
    // When no request count is set, the cancel is issued before the call starts.
    if (!param.after_requests) manager().request_cancel();
    std::optional<fw::Result<std::string>> result;
    // A runtime on the system clock, so the stream runs in real time on its own task.
    fw::Runtime runtime(std::make_shared<fw::SystemClock>());
    // The task writes the result by reference. Reading it only after join keeps the two threads
    // from touching it at once.
    auto task = runtime.spawn("stream", [&] { result = stream(); });
    std::chrono::steady_clock::time_point cancelled_at = std::chrono::steady_clock::now();
    if (param.after_requests) {
        // Cancels only after the fake has the given number of requests and the extra wait has
        // passed. The reaction time is measured from that moment.
        ASSERT_TRUE(orchestrator_.wait_for_requests(*param.after_requests));
        std::this_thread::sleep_for(param.extra_wait);
        cancelled_at = std::chrono::steady_clock::now();
        manager().request_cancel();
    }
    ASSERT_TRUE(task.join(5s));
    const auto reaction = std::chrono::steady_clock::now() - cancelled_at;
    // Lets go of any reply the fake is still holding, once the call has already ended.
    orchestrator_.release();
    ASSERT_TRUE(result.has_value());
    expect_error(*result, Kind::ActionFailed, "Action cancelled");
    // The error text is "Action cancelled", while the phase reads "Cancelled".
    EXPECT_EQ(manager().get_phase(), ActionPhase::error("Cancelled"));
    // A cancel is no failure: the pages hear no error for it.
    for (const auto& item : heard()) EXPECT_NE(item.event, "action-error");
    // Well under the fake's one-second poll: the wait was woken, not timed out.
    EXPECT_LT(reaction, 900ms);
    // A cancel issued before the call means no request ever reaches the fake.
    if (!param.after_requests) {
        EXPECT_TRUE(orchestrator_.requests().empty());
    }
}

// The fake holds back the reply's head, so the client is still waiting for the status when it is
// cancelled.
OrchestratorReply held_head() {
    OrchestratorReply reply = OrchestratorReply::events({delta("never")});
    reply.hold_head = true;
    return reply;
}

// One delta and then silence, so the cancel arrives while the read is waiting for data.
OrchestratorReply silent_after_first_event() {
    return OrchestratorReply::events({delta("started")}).ending(OrchestratorReply::End::Stall);
}

// Forty pieces 50 ms apart take about 2 s. A cancel at 175 ms lands between two of them.
OrchestratorReply slow_chunks() {
    OrchestratorReply reply;
    for (int i = 0; i < 40; ++i) reply.pieces.push_back({"data: " + delta(".") + "\n", 50ms});
    return reply;
}

// Cancels before the request, while waiting for the status, during silence and between chunks.
// Each must end the call quickly with the cancelled error.
INSTANTIATE_TEST_SUITE_P(Stages, OrchestratorCancel,
                         ::testing::Values(CancelCase{"BeforeTheRequest", OrchestratorReply::events({delta("x")}),
                                                      std::nullopt},
                                           CancelCase{"WhileWaitingForTheStatus", held_head(), 1, 100ms},
                                           CancelCase{"DuringASilentStream", silent_after_first_event(), 1, 200ms},
                                           CancelCase{"BetweenChunks", slow_chunks(), 1, 175ms}),
                         CaseName{});

}  // namespace
}  // namespace tavrin
