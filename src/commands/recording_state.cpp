#include "commands/recording_state.hpp"

#include "state/app_state.hpp"

namespace tavrin::commands {

fw::Result<fw::Json> get_current_recording_state(const fw::AppHandle& app) {
    auto app_state = app.state<state::AppState>();
    if (!app_state) return app_state.failure();
    // The error text of a change goes out with its event only; it is never kept.
    const auto current = state::get_recording_state(*app_state.value());
    return state::RecordingStatePayload{serialized_name(current), std::nullopt}.to_json();
}

}  // namespace tavrin::commands
