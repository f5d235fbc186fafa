#pragma once
// The orchestrator service's wire vocabulary: the request body of one voice action, the
// records of its event stream with their strict reader, and the client's error codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/result.hpp"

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

// What can go wrong with a voice action: the code of every error the client answers.
enum class OrchestratorErrc { Network = 1, Auth, ActionFailed, Configuration };

const char* error_domain(OrchestratorErrc);
const char* error_name(OrchestratorErrc code);
inline std::error_code make_error_code(OrchestratorErrc code) noexcept { return fw::error_code_of(code); }

// The error of that code; its message is "Network error: …", "Auth error: …", "Action failed: …"
// or "Configuration error: …", followed by `message`.
fw::Error orchestrator_error(OrchestratorErrc code, std::string_view message);

}  // namespace tavrin::services::orchestrator

template <>
struct std::is_error_code_enum<tavrin::services::orchestrator::OrchestratorErrc> : std::true_type {};
