#pragma once
// The phase of the one voice action that can run at a time, the tool that ran last and the
// cancel request; every phase change is logged and announced to the pages.
#include <atomic>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>

#include "framework/json.hpp"
#include "framework/runtime.hpp"
#include "utils/event_sink.hpp"

namespace tavrin::services {

inline constexpr const char* kActionStateLogTarget = "tavrin_app_lib::services::action_state";
// The error an action ends with when the user cancels it.
inline constexpr const char* kActionCancelledError = "Action cancelled";

struct ActionPhase {
    enum class Kind { Idle, Initializing, Processing, ExecutingTool, Complete, Error };

    Kind kind = Kind::Idle;
    // The tool name (ExecutingTool), the final message (Complete) or the error text (Error).
    std::string text;

    static ActionPhase idle() { return {Kind::Idle, {}}; }
    static ActionPhase initializing() { return {Kind::Initializing, {}}; }
    static ActionPhase processing() { return {Kind::Processing, {}}; }
    static ActionPhase executing_tool(std::string tool_name) { return {Kind::ExecutingTool, std::move(tool_name)}; }
    static ActionPhase complete(std::string message) { return {Kind::Complete, std::move(message)}; }
    static ActionPhase error(std::string error_text) { return {Kind::Error, std::move(error_text)}; }

    bool carries_text() const { return kind == Kind::ExecutingTool || kind == Kind::Complete || kind == Kind::Error; }
    const char* name() const;
    // {"type": name} or {"type": name, "data": text}.
    fw::Json to_json() const;
    // Idle, or ExecutingTool("createTask") with the text quoted and escaped.
    std::string log_form() const;
    bool operator==(const ActionPhase&) const = default;
};

struct ActionState {
    ActionPhase phase;
    bool can_cancel = false;
    std::optional<std::string> step_name;

    static ActionState from_phase(const ActionPhase& phase);
    // {"phase": …, "can_cancel": …, "step_name": text or null}.
    fw::Json to_json() const;
};

// {"tool_name": raw name}: the payload of "action-tool" and "action-tool-done".
fw::Json action_tool_payload(const std::string& tool_name);
// {"step_name": …, "details": …}: the payload of "action-error".
fw::Json action_error_payload(const std::string& step_name, const std::string& details);

// "createTask" -> "Creating task", "getUserInfo" -> "Getting user info".
std::string humanize_tool_name(const std::string& tool_name);

class ActionStateManager {
public:
    ActionPhase get_phase() const;
    ActionState get_state() const;
    bool is_active() const;
    // Any phase may follow any phase; entering the current one announces it again, to `events`.
    // While a cancel is requested, an Error is set without "action-error".
    void transition(ActionPhase phase, const utils::EventSink& events);
    void reset();
    void request_cancel();
    bool is_cancel_requested() const;
    void clear_cancel();
    // Fires when the cancel request is raised; the token taken after clear_cancel belongs to
    // the next action.
    std::stop_token cancel_token() const;
    // Held by a cancel from its request to its own phase change, and taken by the running
    // action before it records that it was cancelled: the action's word is always the later one.
    std::unique_lock<std::mutex> cancel_sequence() const;
    // The raw name of the tool entered last; kept into Complete and Error until reset.
    std::string current_step() const;

private:
    fw::RwLock<ActionPhase> phase_;
    fw::RwLock<std::string> current_step_;
    std::atomic<bool> cancel_requested_{false};
    mutable std::mutex cancel_mutex_;
    std::stop_source cancel_source_;
    mutable std::mutex cancel_sequence_mutex_;
};

}  // namespace tavrin::services
