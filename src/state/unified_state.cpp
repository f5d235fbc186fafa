/*
 * Reads the recording-flow state from the dictations of the managed AppState. It broadcasts each
 * state change as a JSON object holding a state name and an optional error.
 */
#include "state/unified_state.hpp"

#include "framework/log.hpp"
#include "state/app_state.hpp"
#include "utils/logger.hpp"

namespace tavrin::state {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;

}  // namespace

fw::Json RecordingStatePayload::to_json() const {
    fw::Json payload = fw::Json::object();
    payload["state"] = state;
    // A missing error is sent as an explicit null, so the "error" key is present in every payload.
    payload["error"] = error ? fw::Json(*error) : fw::Json(nullptr);
    return payload;
}

RecordingState get_recording_state(AppState& app_state) { return app_state.dictations->flow(); }

RecordingState current_recording_state(const fw::AppHandle& app) {
    auto app_state = app.state<AppState>();
    if (!app_state) {
        fw::log::error(kAppTarget, "{}", app_state.error());
        // Without a managed AppState the state reads as Idle after the error is logged, so callers
        // never have to handle a failure.
        return RecordingState::Idle;
    }
    return get_recording_state(*app_state.value());
}

void announce_recording_state(const fw::AppHandle& app, RecordingState now, const std::optional<std::string>& error) {
    const fw::Json payload = RecordingStatePayload{serialized_name(now), error}.to_json();
    // Both emits are best effort: the pages re-read the state when they need it.
    (void)app.emit(kRecordingStateChangedEvent, payload);
    // The pill gets a second, direct copy only if its window exists at this moment. A pill created
    // later gets the current state from the window manager instead.
    if (auto pill = app.get_window("pill"); pill && pill->exists()) {
        (void)pill->emit(kRecordingStateChangedEvent, payload);
    }
}

}  // namespace tavrin::state
