/*
 * Describes the phases of an action for logs and pages, turns camel-case tool names into readable
 * step names, and keeps the shared phase together with its cancel state. code_points splits UTF-8
 * with ICU's U8_NEXT and keeps ill-formed bytes as negative values, so they pass through
 * unchanged. humanize_tool_name and split_whitespace are both built on it. ActionStateManager
 * keeps the phase and the last tool name under separate read-write locks, the cancel flag in an
 * atomic, and a stop_source behind its own mutex. transition writes the phase and then emits the
 * page event that matches it.
 */
#include "services/action_state.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "utils/logger.hpp"
#include "utils/text_cut.hpp"

namespace tavrin::services {
namespace {

constexpr const char* kTarget = kActionStateLogTarget;

// Only the first word is compared, exactly and after lower-casing. A name that does not start with
// one of these 15 verbs keeps its lower-cased words as they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kVerbs = {{
    {"add", "Adding"},
    {"get", "Getting"},
    {"set", "Setting"},
    {"send", "Sending"},
    {"move", "Moving"},
    {"fetch", "Fetching"},
    {"create", "Creating"},
    {"update", "Updating"},
    {"delete", "Deleting"},
    {"remove", "Removing"},
    {"invite", "Inviting"},
    {"assign", "Assigning"},
    {"append", "Appending"},
    {"schedule", "Scheduling"},
    {"generate", "Generating"},
}};

struct CodePoint {
    UChar32 value;  // negative for a byte that is not valid UTF-8
    std::string_view bytes;
};

// U8_NEXT moves offset past one code point, or past an ill-formed sequence and sets c negative.
// Each bytes span covers exactly what was consumed, so joining every span gives back the input.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(data, offset, length, c);
        out.push_back({c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start))});
    }
    return out;
}

// Splits on Unicode White_Space. Runs of blanks, and blanks at either end, produce no empty words.
// Bytes that are not valid UTF-8 stay inside their word.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const auto& cp : code_points(text)) {
        if (cp.value >= 0 && u_hasBinaryProperty(cp.value, UCHAR_WHITE_SPACE)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += cp.bytes;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

const char* ActionPhase::name() const {
    switch (kind) {
        case Kind::Idle: return "Idle";
        case Kind::Initializing: return "Initializing";
        case Kind::Processing: return "Processing";
        case Kind::ExecutingTool: return "ExecutingTool";
        case Kind::Complete: return "Complete";
        case Kind::Error: return "Error";
    }
    // Reached only for a value outside the enum, which is then named "Idle".
    return "Idle";
}

fw::Json ActionPhase::to_json() const {
    fw::Json out = fw::Json::object();
    out["type"] = name();
    if (carries_text()) out["data"] = text;
    return out;
}

// Phases without text log as their bare name. The others cut their text to
// utils::kErrorTextLimitBytes at a UTF-8 boundary before quoting it.
std::string ActionPhase::log_form() const {
    if (!carries_text()) return name();
    // The text comes from the service: the log shows its first KiB.
    return std::string(name()) + "(" +
           utils::logger::debug_quoted(utils::utf8_prefix(text, utils::kErrorTextLimitBytes)) + ")";
}

ActionState ActionState::from_phase(const ActionPhase& phase) {
    using Kind = ActionPhase::Kind;
    // Idle keeps can_cancel false and has no step name. Complete and Error show their own text as
    // the step name and cannot be cancelled.
    ActionState state{phase, false, std::nullopt};
    switch (phase.kind) {
        case Kind::Idle: break;
        case Kind::Initializing:
            state.can_cancel = true;
            state.step_name = "Starting";
            break;
        case Kind::Processing:
            state.can_cancel = true;
            state.step_name = "Working on it";
            break;
        case Kind::ExecutingTool:
            state.can_cancel = true;
            state.step_name = humanize_tool_name(phase.text);
            break;
        case Kind::Complete:
        case Kind::Error: state.step_name = phase.text; break;
    }
    return state;
}

fw::Json ActionState::to_json() const {
    fw::Json out = fw::Json::object();
    out["phase"] = phase.to_json();
    out["can_cancel"] = can_cancel;
    out["step_name"] = step_name ? fw::Json(*step_name) : fw::Json(nullptr);
    return out;
}

fw::Json action_tool_payload(const std::string& tool_name) {
    fw::Json out = fw::Json::object();
    out["tool_name"] = tool_name;
    return out;
}

fw::Json action_error_payload(const std::string& step_name, const std::string& details) {
    fw::Json out = fw::Json::object();
    out["step_name"] = step_name;
    out["details"] = details;
    return out;
}

// Example: "getUserInfo". A space goes before each capital except the first character, and ASCII
// capitals are lowered, giving "get user info". "get" becomes "Getting", so the result is "Getting
// user info". Capitals outside ASCII still get a space but keep their case. Consecutive capitals
// each get their own space.
std::string humanize_tool_name(const std::string& tool_name) {
    std::string built;
    bool first = true;
    for (const auto& cp : code_points(tool_name)) {
        if (!first && cp.value >= 0 && u_hasBinaryProperty(cp.value, UCHAR_UPPERCASE)) built += ' ';
        first = false;
        if (cp.bytes.size() == 1 && cp.bytes[0] >= 'A' && cp.bytes[0] <= 'Z') {
            built += static_cast<char>(cp.bytes[0] - 'A' + 'a');
        } else {
            built += cp.bytes;
        }
    }

    auto words = split_whitespace(built);
    // Empty or all-blank input returns the built text as it is.
    if (words.empty()) return built;
    for (const auto& [verb, gerund] : kVerbs) {
        if (words.front() == verb) {
            words.front() = std::string(gerund);
            break;
        }
    }
    // Joining with single spaces collapses runs of blanks and drops blanks at either end.
    std::string out = words.front();
    for (std::size_t i = 1; i < words.size(); ++i) {
        out += ' ';
        out += words[i];
    }
    return out;
}

ActionPhase ActionStateManager::get_phase() const {
    // Returns a copy taken under the read lock, so callers never hold the lock.
    return phase_.read([](const ActionPhase& phase) { return phase; });
}

ActionState ActionStateManager::get_state() const { return ActionState::from_phase(get_phase()); }

bool ActionStateManager::is_active() const { return get_phase().kind != ActionPhase::Kind::Idle; }

std::string ActionStateManager::current_step() const {
    return current_step_.read([](const std::string& step) { return step; });
}

void ActionStateManager::transition(ActionPhase phase, const utils::EventSink& events) {
    using Kind = ActionPhase::Kind;
    const ActionPhase old_phase = get_phase();
    phase_.write([&](ActionPhase& current) { current = phase; });
    // Only ExecutingTool updates current_step_. Complete and Error therefore keep the name of the
    // last tool, which is what the error's step name is built from.
    if (phase.kind == Kind::ExecutingTool) {
        current_step_.write([&](std::string& step) { step = phase.text; });
    }
    fw::log::info(kTarget, "[ACTION] Phase transition: {} -> {}", old_phase.log_form(), phase.log_form());

    // A failed emit is dropped; the phase stays set all the same.
    switch (phase.kind) {
        case Kind::Idle: break;
        case Kind::Initializing: fw::log::debug(kTarget, "[ACTION] Waiting for toast ready signal"); break;
        case Kind::Processing:
            (void)events.emit("action-started", fw::Json("Working on it"));
            fw::log::debug(kTarget, "[ACTION] Emitted action-started event");
            break;
        case Kind::ExecutingTool:
            (void)events.emit("action-tool", action_tool_payload(phase.text));
            fw::log::debug(kTarget, "[ACTION] Emitted action-tool event: {}", fw::log::outside_text(phase.text));
            break;
        case Kind::Complete:
            (void)events.emit("action-complete", fw::Json(phase.text));
            fw::log::info(kTarget, "[ACTION] Emitted action-complete event: {}", fw::log::outside_text(phase.text));
            break;
        case Kind::Error: {
            // The user cancelled: "action-cancelled" has told the pages, and an error after it
            // would report a failure where nothing failed.
            if (is_cancel_requested()) {
                fw::log::info(kTarget, "[ACTION] Cancelled action ended: {}", fw::log::outside_text(phase.text));
                break;
            }
            const std::string step = current_step();
            // Example: a last tool of "createTask" gives the step name "Creating task". When no
            // tool ran during the action, the step name is "Action".
            const std::string step_name = step.empty() ? std::string("Action") : humanize_tool_name(step);
            (void)events.emit("action-error", action_error_payload(step_name, phase.text));
            fw::log::error(kTarget, "[ACTION] Emitted action-error event: {}", fw::log::outside_text(phase.text));
            break;
        }
    }
}

// The phase, the step and the cancel state are cleared in that order. The next action then starts
// with a fresh stop_source if the previous one was stopped.
void ActionStateManager::reset() {
    phase_.write([](ActionPhase& phase) { phase = ActionPhase::idle(); });
    current_step_.write([](std::string& step) { step.clear(); });
    clear_cancel();
    fw::log::debug(kTarget, "[ACTION] State reset to Idle");
}

void ActionStateManager::request_cancel() {
    // The flag is set before the stop is requested, so anything woken by the token already sees
    // is_cancel_requested() as true.
    cancel_requested_.store(true);
    {
        // Wakes a request of the running action at once.
        std::lock_guard lock(cancel_mutex_);
        cancel_source_.request_stop();
    }
    fw::log::info(kTarget, "[ACTION] Cancellation requested");
}

bool ActionStateManager::is_cancel_requested() const { return cancel_requested_.load(); }

void ActionStateManager::clear_cancel() {
    cancel_requested_.store(false);
    std::lock_guard lock(cancel_mutex_);
    // A stop_source cannot be un-stopped, so a stopped one is replaced. Tokens handed out earlier
    // stay stopped. A source that was never stopped is kept, so its tokens stay linked.
    if (cancel_source_.stop_requested()) cancel_source_ = std::stop_source();
}

std::unique_lock<std::mutex> ActionStateManager::cancel_sequence() const {
    // The lock is returned by value; the sequence is held until the caller drops it.
    return std::unique_lock(cancel_sequence_mutex_);
}

std::stop_token ActionStateManager::cancel_token() const {
    // Taken under cancel_mutex_ so the token is never read from a source that clear_cancel is
    // replacing at that moment.
    std::lock_guard lock(cancel_mutex_);
    return cancel_source_.get_token();
}

}  // namespace tavrin::services
