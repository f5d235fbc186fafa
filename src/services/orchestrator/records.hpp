#pragma once
// The orchestrator service's wire vocabulary: the request body of one voice action, the
// records of its event stream with their strict reader, and the client's error type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::services::orchestrator {

struct OrchestratorRequest {
    std::string query;
    std::string task;
    std::optional<std::string> business_id;
    std::string user_id;
    std::string business_domain;
    std::string access_token;
    std::optional<bool> is_proper_client;

    // Compact JSON, keys in wire order; businessId and isProperClient only when set.
    std::string to_json() const;
};

struct McpCall {
    std::optional<std::string> name;
    std::optional<std::string> status;
};

struct SseError {
    std::optional<std::string> message;
};

struct SseResponse {
    std::optional<std::string> status;
    std::optional<SseError> error;
};

struct SsePart {
    std::optional<std::string> text;
};

struct SseContent {
    std::optional<std::string> text;
};

struct SseItem {
    std::optional<std::string> status;
    std::optional<std::vector<SseContent>> content;
};

// One "data:" line of the stream. Every field is optional: a missing key and null alike
// leave it absent.
struct SseEvent {
    std::optional<std::string> type;
    std::optional<McpCall> call;
    std::optional<std::string> delta;
    std::optional<bool> is_step;
    std::optional<std::uint32_t> step_n;
    std::optional<bool> is_step_done;
    std::optional<SseResponse> response;
    std::optional<SsePart> part;
    std::optional<SseItem> item;
};

// Values nested deeper than this reject the line.
inline constexpr std::size_t kMaxEventDepth = 128;

// The event of one line's data text, or none when the text is not exactly one such record:
// one JSON object (keys in any order, unknown ones skipped, none repeated) or array (every
// field in declaration order), strict types, nested at most kMaxEventDepth levels. Never
// throws, whatever the bytes.
std::optional<SseEvent> read_sse_event(std::string_view data);

class OrchestratorError {
public:
    enum class Kind { Network, Auth, ActionFailed, Configuration };

    OrchestratorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "Network error: …", "Auth error: …", "Action failed: …", "Configuration error: …"
    std::string to_string() const;

    bool operator==(const OrchestratorError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

}  // namespace tavrin::services::orchestrator
