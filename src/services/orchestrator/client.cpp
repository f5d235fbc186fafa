#include "services/orchestrator/client.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/build_config.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "services/orchestrator/line_splitter.hpp"
#include "services/retry.hpp"
#include "services/stt_api.hpp"
#include "utils/text_cut.hpp"
#include "utils/text_decoding.hpp"
#include "utils/utf8.hpp"
#include "utils/white_space.hpp"

namespace tavrin::services::orchestrator {
namespace {

constexpr const char* kTarget = kOrchestratorLogTarget;
constexpr std::size_t kDataPreviewBytes = 200;
constexpr std::size_t kRejectedPreviewBytes = 100;
constexpr std::size_t kPartPreviewBytes = 100;
constexpr const char* kCancelledPhase = "Cancelled";
// Enough for the first KiB of text even when ill-formed bytes are replaced.
constexpr std::size_t kErrorBodyKeptBytes = 4 * utils::kErrorTextLimitBytes;
constexpr const char* kEmptyResponse = "Action failed - no response from server";

using Kind = OrchestratorErrc;

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

fw::Error fail(ActionStateManager& manager, const utils::EventSink& events, std::string phase_text, Kind kind,
               std::string message) {
    manager.transition(ActionPhase::error(std::move(phase_text)), events);
    return orchestrator_error(kind, message);
}

fw::Error cancelled(ActionStateManager& manager, const utils::EventSink& events, const char* log_line) {
    fw::log::info(kTarget, "{}", log_line);
    // After the cancel's own phase change, which may still be on its way.
    const auto sequence = manager.cancel_sequence();
    return fail(manager, events, kCancelledPhase, Kind::ActionFailed, kActionCancelledError);
}

// The HTTP error table; the body is already cut and blanked.
fw::Error http_error(ActionStateManager& manager, const utils::EventSink& events, long status, const std::string& body) {
    const std::string status_text = status_with_reason(status);
    fw::log::error(kTarget, "[ORCHESTRATOR] HTTP error: {} - {}", status_text, fw::log::one_line(body));
    if (status == 401) return fail(manager, events, "Authentication failed", Kind::Auth, body);
    if (status == 403) return fail(manager, events, "Authentication failed", Kind::Auth, "Access denied: " + body);
    if (status == 404)
        return fail(manager, events, "Service not found", Kind::ActionFailed, "Orchestrator endpoint not found");
    if (status == 429) {
        return fail(manager, events, "Rate limited - try again later", Kind::ActionFailed,
                    "Rate limited - try again later");
    }
    if (status >= 500 && status <= 599)
        return fail(manager, events, "Server error", Kind::ActionFailed, "Server error: " + body);
    return fail(manager, events, "HTTP error " + status_text, Kind::ActionFailed, "HTTP " + status_text + ": " + body);
}

// One line of the stream, its line feed removed; whether it was an event of the action (a
// "data:" line that reads as an event of a known type). Only those hold the inactivity limit
// off: a service that sends pings, markers or types of its own is silent as far as the action
// goes.
bool apply_line(std::string_view bytes, const utils::EventSink& events, StreamState& state,
                ActionStateManager& manager) {
    // Whole lines are decoded, so a character split across chunks has been joined already.
    if (!utils::is_valid_utf8(bytes)) return false;
    const std::string_view line = utils::trim_white_space(bytes);
    if (line.rfind("data:", 0) != 0) return false;
    const std::string_view data = utils::trim_white_space(line.substr(5));
    if (data == "[DONE]") {
        // More events may follow the marker; only the end of the body ends the stream.
        fw::log::debug(kTarget, "[ORCHESTRATOR] SSE stream done marker received");
        return false;
    }
    if (fw::log::enabled(fw::log::Level::Debug, kTarget))
        fw::log::debug(kTarget, "[ORCHESTRATOR] SSE data: {}", fw::log::outside_text(data, kDataPreviewBytes));
    if (auto event = read_sse_event(data)) {
        return handle_sse_event(*event, events, state, manager);
    }
    if (fw::log::enabled(fw::log::Level::Debug, kTarget)) {
        fw::log::debug(kTarget, "[ORCHESTRATOR] Failed to parse SSE event: {}",
                       fw::log::outside_text(data, kRejectedPreviewBytes));
    }
    return false;
}

// Whether the text after the last line feed is part of an event line (not a comment or blank).
bool inside_an_event_line(std::string_view pending) {
    const std::string_view rest = utils::is_valid_utf8(pending) ? utils::trim_white_space(pending) : pending;
    return !rest.empty() && rest.front() != ':';
}

// The client's own secrets as the body may echo them: raw and as JSON writes them.
std::vector<std::string> secrets_of(const OrchestratorConfig& config) {
    std::vector<std::string> secrets;
    for (const auto* secret : {&config.access_token, config.business_id ? &*config.business_id : nullptr}) {
        if (!secret || secret->empty()) continue;
        secrets.push_back(*secret);
        std::string escaped = fw::Json(*secret).dump(-1, ' ', false, fw::Json::error_handler_t::replace);
        escaped = escaped.substr(1, escaped.size() - 2);
        if (escaped != *secret) secrets.push_back(std::move(escaped));
    }
    return secrets;
}

// The body with every whole copy of the access token and business id blanked out, cut to what
// the log and the pages are shown. Only a body cut short on its way in may end inside a copy:
// a secret's first part at its end is blanked too.
std::string blanked_error_body(std::string body, bool cut_short, const OrchestratorConfig& config) {
    constexpr std::string_view kBlank = "***";
    const auto secrets = secrets_of(config);
    for (const auto& secret : secrets) {
        for (auto at = body.find(secret); at != std::string::npos; at = body.find(secret, at + kBlank.size()))
            body.replace(at, secret.size(), kBlank);
    }
    if (cut_short) {
        for (const auto& secret : secrets) {
            for (std::size_t part = std::min(secret.size() - 1, body.size()); part > 0; --part) {
                if (body.ends_with(std::string_view(secret).substr(0, part))) {
                    body.replace(body.size() - part, part, kBlank);
                    break;
                }
            }
        }
    }
    return utils::cut_error_text(body);
}

void on_failed(const SseEvent& event, const utils::EventSink& events, StreamState& state, ActionStateManager& manager) {
    state.had_error = true;
    std::string error = "Unknown error";
    if (!state.message.empty()) {
        error = state.message;
    } else if (event.response && event.response->error && event.response->error->message) {
        error = *event.response->error->message;
    }
    if (error.size() > kMaxActionMessageBytes) error = std::string(utils::utf8_prefix(error, kMaxActionMessageBytes));
    fw::log::error(kTarget, "[ORCHESTRATOR] Response failed: {}", fw::log::outside_text(error));
    manager.transition(ActionPhase::error(error), events);
}

void on_output_item_done(const SseEvent& event, StreamState& state) {
    if (!event.item) return;
    const SseItem& item = *event.item;
    if (item.status) {
        fw::log::info(kTarget, "[ORCHESTRATOR] Output item done, status: {}", fw::log::outside_text(*item.status));
        if (*item.status == "failed") state.had_error = true;
    }
    if (state.message.empty() && item.content && !item.content->empty()) {
        const auto& first = item.content->front().text;
        if (first && !first->empty()) state.set_message(*first);
    }
}

void on_tool_completed(const SseEvent& event, const utils::EventSink& events, const StreamState& state) {
    if (!event.call) return;
    const std::string name = event.call->name.value_or(state.current_tool);
    const std::string status = event.call->status.value_or("unknown");
    if (status == "completed") {
        fw::log::info(kTarget, "[ORCHESTRATOR] Tool completed: {}", fw::log::outside_text(name));
        (void)events.emit(kActionToolDoneEvent, action_tool_payload(name));
    } else {
        fw::log::error(kTarget, "[ORCHESTRATOR] Tool failed: {} (status: {})", fw::log::outside_text(name),
                       fw::log::outside_text(status));
    }
}

// What the stream's end decides: the final message, or the failure the events reported.
fw::Result<std::string> finish_stream(StreamState& state, std::chrono::steady_clock::duration elapsed,
                                      const utils::EventSink& events, ActionStateManager& manager) {
    fw::log::info(kTarget, "[ORCHESTRATOR] Stream completed in {}, message: {} chars, had_error: {}",
                  duration_debug_text(elapsed), state.message.size(), state.had_error);
    if (state.message_cut) {
        fw::log::warn(kTarget, "[ORCHESTRATOR] Message cut to its first {} bytes", kMaxActionMessageBytes);
        state.message += kMessageCutNote;
    }
    if (state.message.empty() && state.current_tool.empty() && !state.had_error) {
        fw::log::warn(kTarget, "[ORCHESTRATOR] Empty response with no tool calls - treating as error");
        state.had_error = true;
        state.message = kEmptyResponse;
        manager.transition(ActionPhase::error(state.message), events);
    }
    if (state.had_error) {
        // A failure told only by a failed output item left the phase where it was; the toast
        // would go on showing progress.
        if (manager.get_phase().kind != ActionPhase::Kind::Error) {
            manager.transition(ActionPhase::error(state.message.empty() ? "Action failed" : state.message), events);
        }
        return orchestrator_error(Kind::ActionFailed, state.message);
    }
    std::string final_message = state.message.empty() ? std::string("Done") : state.message;
    manager.transition(ActionPhase::complete(final_message), events);
    fw::log::info(kTarget, "[ORCHESTRATOR] Action completed successfully");
    return final_message;
}

}  // namespace

void StreamState::set_message(std::string_view text) {
    message_cut = text.size() > kMaxActionMessageBytes;
    message = utils::utf8_prefix(text, kMaxActionMessageBytes);
}

void StreamState::append_message(std::string_view text) {
    if (message_cut) return;
    const std::size_t room = kMaxActionMessageBytes - message.size();
    if (text.size() > room) {
        message_cut = true;
        text = utils::utf8_prefix(text, room);
    }
    message += text;
}

fw::Result<OrchestratorConfig> OrchestratorConfig::create(std::string access_token, std::string user_id,
                                                          std::string business_domain,
                                                          std::optional<std::string> business_id) {
    if (business_domain.empty()) return orchestrator_error(Kind::Configuration, "Business domain not available");
    if (access_token.empty()) return orchestrator_error(Kind::Configuration, "Access token not available");
    return OrchestratorConfig{std::move(access_token), std::move(user_id), std::move(business_domain),
                              std::move(business_id)};
}

bool handle_sse_event(const SseEvent& event, const utils::EventSink& events, StreamState& state,
                      ActionStateManager& manager) {
    if (!event.type || event.type->empty()) return false;
    const std::string& type = *event.type;
    if (type == "response.created") {
        fw::log::info(kTarget, "[ORCHESTRATOR] Response created - action started");
    } else if (type == "response.completed") {
        // The phase is decided at the end of the stream.
        fw::log::info(kTarget, "[ORCHESTRATOR] Response completed successfully");
        state.completed = true;
    } else if (type == "response.failed") {
        on_failed(event, events, state, manager);
    } else if (type == "response.output_text.delta") {
        if (event.delta) state.append_message(*event.delta);
    } else if (type == "response.content_part.done") {
        if (event.part && event.part->text && !event.part->text->empty()) {
            fw::log::debug(kTarget, "[ORCHESTRATOR] Content part done, text: {}",
                           fw::log::outside_text(*event.part->text, kPartPreviewBytes));
            state.set_message(*event.part->text);
        }
    } else if (type == "response.output_item.done") {
        on_output_item_done(event, state);
    } else if (type == "response.mcp_call.in_progress") {
        if (event.call && event.call->name) {
            fw::log::info(kTarget, "[ORCHESTRATOR] Tool started: {}", fw::log::outside_text(*event.call->name));
            state.current_tool = *event.call->name;
            manager.transition(ActionPhase::executing_tool(*event.call->name), events);
        }
    } else if (type == "response.mcp_call.completed") {
        on_tool_completed(event, events, state);
    } else {
        fw::log::debug(kTarget, "[ORCHESTRATOR] Unhandled event type: {}", fw::log::outside_text(type));
        return false;
    }
    return true;
}

OrchestratorClient::OrchestratorClient(std::shared_ptr<HttpClient> http)
    : OrchestratorClient(std::move(http), config::kOrchestratorBaseUrl) {}

OrchestratorClient::OrchestratorClient(std::shared_ptr<HttpClient> http, std::string base_url, StreamLimits limits)
    : http_(std::move(http)), base_url_(strip_trailing_slashes(std::move(base_url))), limits_(limits) {}

fw::Result<std::string> OrchestratorClient::stream_action(const std::string& command, const OrchestratorConfig& config,
                                                          const utils::EventSink& events, ActionStateManager& manager) const {
    const OrchestratorRequest body{
        command, command, config.business_id, config.user_id, config.business_domain, config.access_token, true};
    fw::log::info(kTarget, "[ORCHESTRATOR] Sending streaming request to: {} (task: {} chars)", base_url_,
                  command.size());
    fw::log::debug(kTarget, "[ORCHESTRATOR] Task: {}", fw::log::outside_text(command));
    const auto started = std::chrono::steady_clock::now();

    if (manager.is_cancel_requested())
        return cancelled(manager, events, "[ORCHESTRATOR] Action cancelled before request");

    HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + kCompletePath;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.to_json();
    // A redirect answer is an HTTP error of the table, never followed.
    request.follow_redirects = false;
    request.total_timeout = limits_.overall;
    request.inactivity_timeout = limits_.inactivity;
    request.cancel = manager.cancel_token();

    StreamState state;
    LineSplitter lines(kMaxReplyBodyBytes);
    bool success_status = false;
    std::string error_body;
    std::optional<std::string> error_charset;
    bool cancelled_in_stream = false;
    bool line_too_long = false;
    // Keep-alive comments, pings and unknown types are bytes but not news: only events hold the
    // inactivity limit off.
    auto last_event = std::chrono::steady_clock::now();

    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpResponse& head) {
        last_event = std::chrono::steady_clock::now();
        fw::log::debug(kTarget, "[ORCHESTRATOR] Response status: {}", status_with_reason(head.status));
        success_status = head.is_success();
        if (!success_status) error_charset = utils::charset_of(head.header("content-type").value_or(""));
        if (success_status) fw::log::info(kTarget, "[ORCHESTRATOR] Starting SSE stream processing");
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (!success_status) {
            // An error page is kept only as far as the log can show it.
            error_body.append(chunk.substr(0, std::min(chunk.size(), kErrorBodyKeptBytes - error_body.size())));
            return error_body.size() < kErrorBodyKeptBytes;
        }
        if (manager.is_cancel_requested()) {
            cancelled_in_stream = true;
            return false;
        }
        if (!lines.feed(chunk, [&](std::string_view line) {
                if (apply_line(line, events, state, manager)) last_event = std::chrono::steady_clock::now();
            })) {
            line_too_long = true;
            return false;
        }
        return true;
    };
    handlers.last_activity = [&] { return last_event; };

    HttpExchange done = http_->exchange(request, handlers);

    const bool cancel_error = done.error && done.error->kind == HttpErrorKind::Cancelled;
    if (cancelled_in_stream || (cancel_error && done.head_received)) {
        return cancelled(manager, events, "[ORCHESTRATOR] Action cancelled during streaming");
    }
    if (cancel_error)
        return cancelled(manager, events, "[ORCHESTRATOR] Action cancelled while waiting for the response");

    if (!done.head_received) {
        const std::string text = done.error ? utils::cut_error_text(done.error->text) : std::string("no response");
        fw::log::error(kTarget, "[ORCHESTRATOR] Request failed: {}", fw::log::one_line(text));
        const auto kind = done.error ? done.error->kind : HttpErrorKind::Other;
        if (kind == HttpErrorKind::Timeout || kind == HttpErrorKind::Connect) {
            return fail(manager, events, "Network error: " + text, Kind::Network, text);
        }
        return fail(manager, events, text, Kind::ActionFailed, text);
    }

    if (!success_status) {
        // A body that failed to arrive reads as empty; a long one as its first KiB.
        const bool read_failed = done.error && done.error->kind != HttpErrorKind::Stopped;
        const std::string shown =
            read_failed ? std::string()
                        : blanked_error_body(utils::decode_text(error_body, error_charset),
                                             error_body.size() >= kErrorBodyKeptBytes, config);
        return http_error(manager, events, done.response.status, shown);
    }

    std::optional<std::string> cut_off;
    if (line_too_long) {
        cut_off = "event line exceeds the " + byte_size_text(kMaxReplyBodyBytes) + " limit";
    } else if (done.error) {
        cut_off = utils::cut_error_text(done.error->text);
    } else if (inside_an_event_line(lines.pending())) {
        // A close in the middle of an event is a connection lost, not the end of the answer.
        cut_off = "the connection closed inside an event line";
    }
    if (cut_off) {
        fw::log::error(kTarget, "[ORCHESTRATOR] Stream read error: {}", fw::log::one_line(*cut_off));
        // The service said the action is done: what happens to the connection afterwards
        // changes nothing of it.
        if (!state.completed) {
            if (line_too_long) return fail(manager, events, "Action failed", Kind::ActionFailed, *cut_off);
            // A stream cut off (time-out, reset, close mid-chunk) is not a success with what came.
            return fail(manager, events, "Network error: " + *cut_off, Kind::Network, *cut_off);
        }
    }
    // A last line without its line feed is dropped unread.
    return finish_stream(state, std::chrono::steady_clock::now() - started, events, manager);
}

}  // namespace tavrin::services::orchestrator
