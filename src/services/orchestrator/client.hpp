#pragma once
// The orchestrator client: posts one spoken command with the signed-in user's credentials,
// follows the streamed events as they arrive, moves the action phases and answers the final
// message or what went wrong.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/result.hpp"
#include "services/action_state.hpp"
#include "services/http_client.hpp"
#include "services/orchestrator/records.hpp"
#include "utils/event_sink.hpp"

namespace tavrin::services::orchestrator {

inline constexpr const char* kOrchestratorLogTarget = "tavrin_app_lib::services::orchestrator::client";
inline constexpr const char* kActionToolDoneEvent = "action-tool-done";
inline constexpr const char* kCompletePath = "/aiComplete";

// The credentials of one call.
struct OrchestratorConfig {
    std::string access_token;
    std::string user_id;
    std::string business_domain;
    std::optional<std::string> business_id;

    // Refuses an empty business domain, then an empty access token (Configuration errors).
    static fw::Result<OrchestratorConfig> create(std::string access_token, std::string user_id,
                                                 std::string business_domain, std::optional<std::string> business_id);
};

// A long action is not cut short by the shared client's whole-request time-out: the stream
// ends when it falls silent this long, or at the overall limit.
struct StreamLimits {
    std::chrono::milliseconds inactivity{std::chrono::seconds(30)};
    std::chrono::milliseconds overall{std::chrono::minutes(10)};
};

// Where voice actions are sent. The program manages none and talks to the service fixed at
// build time; a test manages one that points at loopback.
class OrchestratorEndpoint {
public:
    explicit OrchestratorEndpoint(std::string base_url, StreamLimits limits = {})
        : base_url_(std::move(base_url)), limits_(limits) {}
    const std::string& base_url() const { return base_url_; }
    const StreamLimits& limits() const { return limits_; }

private:
    std::string base_url_;
    StreamLimits limits_;
};

// The message an action answers keeps at most this many bytes; a longer one is cut and says so.
inline constexpr std::size_t kMaxActionMessageBytes = 64 * 1024;
// What a cut message ends with.
inline constexpr const char* kMessageCutNote = " \u2026 (message cut at 64 KiB)";

// What the events of one stream have built so far.
struct StreamState {
    std::string message;
    std::string current_tool;
    bool had_error = false;
    // The message lost bytes to kMaxActionMessageBytes.
    bool message_cut = false;
    // "response.completed" came: the action is done however the connection ends after it.
    bool completed = false;

    // The message replaced, or extended, within kMaxActionMessageBytes.
    void set_message(std::string_view text);
    void append_message(std::string_view text);
};

// Applies one event: changes the stream state, may move the phase or announce a finished
// tool. Never fails; false for an event of a type it does not act on (not news of the action).
bool handle_sse_event(const SseEvent& event, const utils::EventSink& events, StreamState& state,
                      ActionStateManager& manager);

class OrchestratorClient {
public:
    // The service fixed at build time.
    explicit OrchestratorClient(std::shared_ptr<HttpClient> http);
    // Another base address (a trailing slash is dropped) and other stream limits.
    OrchestratorClient(std::shared_ptr<HttpClient> http, std::string base_url, StreamLimits limits = {});

    // The final message, or the error (an OrchestratorErrc code). Blocks the calling task
    // until the stream has ended. By then the phase is Complete on
    // success and, as a rule, Error on a failure. A cancel request ends the call at once,
    // whatever it is waiting for. Throws fw::TaskAborted when the task is aborted. The phases and
    // finished tools are announced to `events`.
    fw::Result<std::string> stream_action(const std::string& command, const OrchestratorConfig& config,
                                          const utils::EventSink& events, ActionStateManager& manager) const;

    const std::string& base_url() const { return base_url_; }
    const StreamLimits& limits() const { return limits_; }

private:
    std::shared_ptr<HttpClient> http_;
    std::string base_url_;
    StreamLimits limits_;
};

}  // namespace tavrin::services::orchestrator
