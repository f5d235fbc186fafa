#pragma once
// The recording flow's states and the table of changes between them.
#include <array>
#include <cstdint>

#include "framework/result.hpp"

namespace tavrin {

enum class RecordingState : std::uint8_t {
    Idle = 0,
    Starting = 1,
    Recording = 2,
    Stopping = 3,
    Transcribing = 4,
    ExecutingAction = 5,
    Error = 6,
};

inline constexpr std::array<RecordingState, 7> kAllRecordingStates = {
    RecordingState::Idle,         RecordingState::Starting,        RecordingState::Recording, RecordingState::Stopping,
    RecordingState::Transcribing, RecordingState::ExecutingAction, RecordingState::Error,
};

inline constexpr const char* kTransitionNotAllowedText = "Transition not allowed by state machine rules";

// "Idle", "ExecutingAction" …: the names log lines use.
const char* log_name(RecordingState state);
// "idle", "executingAction" …: the names the pages see.
const char* serialized_name(RecordingState state);

// Whether the table allows moving from `from` to `to`.
bool is_transition_allowed(RecordingState from, RecordingState to);
// Whether a change the table refuses is forced all the same: any move into Error, and the
// recoveries back to Idle (from Error, or with an error text).
bool is_forced_recovery(RecordingState from, RecordingState to, bool with_error);

class RecordingStateMachine {
public:
    RecordingState current() const { return state_; }
    // Checked against the table; a refusal leaves the state as it was.
    fw::Status transition(RecordingState to);
    // Sets the state whatever the table says; returns the state before.
    RecordingState force_transition(RecordingState to);

private:
    RecordingState state_ = RecordingState::Idle;
};

}  // namespace tavrin
