#pragma once
// The recording-flow state as readers see it, kept beside the state machine that vets every
// change, and the operations that move it and announce it to the pages.
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "dictation/state_machine.hpp"

namespace tavrin::state {

struct AppState;

// The payload of "recording-state-changed" and the answer of get_current_recording_state.
struct RecordingStatePayload {
    std::string state;
    std::optional<std::string> error;
    fw::Json to_json() const;
};

inline constexpr const char* kRecordingStateChangedEvent = "recording-state-changed";

// The current flow state; a poisoned lock is read all the same.
RecordingState get_recording_state(AppState& app_state);
// The same through the managed AppState.
RecordingState current_recording_state(const fw::AppHandle& app);
// Tells the pages the state now, with the error of the change that led there: application-wide,
// and once more through the pill while it exists.
void announce_recording_state(const fw::AppHandle& app, RecordingState now, const std::optional<std::string>& error);
}  // namespace tavrin::state
