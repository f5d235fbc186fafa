/*
 * Names the recording states for logs and for the pages, and guards changes between them with a
 * fixed 7 by 7 table whose rows are the current state and whose columns are the next.
 * RecordingStateMachine holds the one current state, starting at Idle. transition consults the
 * table and refuses what it marks false, while force_transition sets any state and only logs a
 * refusal the table would have made.
 */
#include "dictation/state_machine.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"

namespace tavrin {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::state_machine";

// The enumerators run from 0 to 6, so the cast gives the table's row or column directly: Stopping
// gives 3.
constexpr std::size_t index_of(RecordingState state) { return static_cast<std::size_t>(state); }

// Rows: from; columns: to, in the enum's order.
constexpr bool kAllowed[7][7] = {
    //           Idle   Start  Rec    Stop   Trans  Exec   Error
    /* Idle */ {true, true, false, false, false, false, true},
    /* Start */ {true, true, true, false, false, false, true},
    /* Rec */ {false, false, true, true, false, false, true},
    /* Stop */ {true, false, false, true, true, false, true},
    /* Trans */ {true, false, false, false, true, true, true},
    /* Exec */ {true, false, false, false, false, true, true},
    /* Error */ {true, false, false, false, false, false, true},
};

}  // namespace

const char* log_name(RecordingState state) {
    switch (state) {
        case RecordingState::Idle: return "Idle";
        case RecordingState::Starting: return "Starting";
        case RecordingState::Recording: return "Recording";
        case RecordingState::Stopping: return "Stopping";
        case RecordingState::Transcribing: return "Transcribing";
        case RecordingState::ExecutingAction: return "ExecutingAction";
        case RecordingState::Error: return "Error";
    }
    // Reached only for a value outside the seven enumerators, which the switch does not cover.
    return "Unknown";
}

const char* serialized_name(RecordingState state) {
    switch (state) {
        case RecordingState::Idle: return "idle";
        case RecordingState::Starting: return "starting";
        case RecordingState::Recording: return "recording";
        case RecordingState::Stopping: return "stopping";
        case RecordingState::Transcribing: return "transcribing";
        case RecordingState::ExecutingAction: return "executingAction";
        case RecordingState::Error: return "error";
    }
    return "unknown";
}

bool is_transition_allowed(RecordingState from, RecordingState to) {
    // The underlying type holds values up to 255, so a cast value past 6 is refused here rather
    // than read beyond the table.
    if (index_of(from) >= 7 || index_of(to) >= 7) return false;
    // Every state may stay as it is or go to Error. Recording is the one state that cannot go
    // straight to Idle, so Recording -> Idle is refused and must pass through Stopping.
    return kAllowed[index_of(from)][index_of(to)];
}

bool is_forced_recovery(RecordingState from, RecordingState to, bool with_error) {
    if (to == RecordingState::Error) return true;
    // Going to Idle counts only when leaving Error or when an error is carried: Recording -> Idle
    // answers true with with_error and false without it.
    return to == RecordingState::Idle && (from == RecordingState::Error || with_error);
}

fw::Status RecordingStateMachine::transition(RecordingState to) {
    const RecordingState from = state_;
    fw::log::info(kTarget, "[FLOW] Attempting state transition: {} -> {}", log_name(from), log_name(to));
    // On refusal state_ is left as it was, and the error text is the shared constant followed by
    // the two names.
    if (!is_transition_allowed(from, to)) {
        fw::log::error(kTarget, "[FLOW] State transition INVALID: {} -> {}", log_name(from), log_name(to));
        return fw::err(fmt::format("{}: {} -> {}", kTransitionNotAllowedText, log_name(from), log_name(to)));
    }
    fw::log::info(kTarget, "[FLOW] State transition VALID: {} -> {}", log_name(from), log_name(to));
    state_ = to;

    using S = RecordingState;
    if (from == S::Transcribing && to == S::Idle) {
        fw::log::info(kTarget, "[FLOW] Completed transcription flow (voice-to-text), now idle");
    } else if (from == S::Transcribing && to == S::ExecutingAction) {
        fw::log::info(kTarget, "[FLOW] Starting action execution (voice-to-action)");
    } else if (from == S::ExecutingAction && to == S::Idle) {
        fw::log::info(kTarget, "[FLOW] Action execution complete, now idle");
    } else if (from == S::Error) {
        fw::log::warn(kTarget, "[FLOW] Recovering from error state to {}", log_name(to));
    } else if (to == S::Error) {
        fw::log::error(kTarget, "[FLOW] Entered error state from {}", log_name(from));
    }
    return {};
}

RecordingState RecordingStateMachine::force_transition(RecordingState to) {
    const RecordingState from = state_;
    fw::log::warn(kTarget, "[FLOW] FORCE setting state from {} to {} (bypassing validation)", log_name(from),
                  log_name(to));
    // The check only adds a log line; the state changes either way.
    if (!is_transition_allowed(from, to)) {
        fw::log::error(kTarget, "[FLOW] WARNING: Forced transition {} -> {} would normally be INVALID", log_name(from),
                       log_name(to));
    }
    state_ = to;
    return from;
}

}  // namespace tavrin
