#include "state/unified_state.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"
#include "state/app_state.hpp"
#include "utils/logger.hpp"

namespace tavrin::state {
namespace {

constexpr const char* kUnifiedTarget = "tavrin_app_lib::state::unified_state";
constexpr const char* kAppTarget = utils::logger::kAppTarget;

std::string debug_form(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + utils::logger::debug_quoted(*text) + ")";
}

}  // namespace

fw::Json RecordingStatePayload::to_json() const {
    fw::Json payload = fw::Json::object();
    payload["state"] = state;
    payload["error"] = error ? fw::Json(*error) : fw::Json(nullptr);
    return payload;
}

fw::Result<RecordingState> update_recording_state(AppState& app_state, RecordingState requested,
                                                  const std::optional<std::string>& error) {
    auto& cell = app_state.dictations->flow_cell();
    auto locked = cell.lock();
    if (!locked) {
        fw::log::warn(kUnifiedTarget, "Recovering from poisoned mutex in UnifiedRecordingState");
    }
    auto lock = locked ? std::move(locked.value()) : cell.lock_ignoring_poison();

    const RecordingState old_state = lock->current;
    if (lock->state_machine.transition(requested)) {
        lock->current = requested;
        return requested;
    }

    fw::log::debug(kAppTarget, "update_recording_state: {} -> {}, error: {}", log_name(old_state), log_name(requested),
                   debug_form(error));
    if (is_forced_recovery(old_state, requested, error.has_value())) {
        fw::log::warn(kAppTarget, "Will force state transition from {} to {} for recovery", log_name(old_state),
                      log_name(requested));
        lock->state_machine.force_transition(requested);
        lock->current = requested;
        return requested;
    }
    fw::log::error(kAppTarget, "Invalid state transition from {} to {}", log_name(old_state), log_name(requested));
    return fw::err(fmt::format("Cannot transition from {} to {}", log_name(old_state), log_name(requested)));
}

RecordingState get_recording_state(AppState& app_state) {
    auto lock = app_state.dictations->flow_cell().lock_ignoring_poison();
    return lock->current;
}

RecordingState current_recording_state(const fw::AppHandle& app) {
    auto app_state = app.state<AppState>();
    if (!app_state) {
        fw::log::error(kAppTarget, "{}", app_state.error());
        return RecordingState::Idle;
    }
    return get_recording_state(*app_state.value());
}

void transition_state(const fw::AppHandle& app, RecordingState requested, const std::optional<std::string>& error) {
    auto found = app.state<AppState>();
    if (!found) {
        fw::log::error(kAppTarget, "{}", found.error());
        return;
    }
    AppState& app_state = *found.value();

    RecordingState now;
    auto updated = update_recording_state(app_state, requested, error);
    if (updated) {
        now = updated.value();
        fw::log::debug(kAppTarget, "Successfully transitioned to state: {}", log_name(now));
    } else {
        fw::log::error(kAppTarget, "Failed to transition state: {}", updated.error());
        now = get_recording_state(app_state);
    }

    const fw::Json payload = RecordingStatePayload{serialized_name(now), error}.to_json();
    // Both emits are best effort: the pages re-read the state when they need it.
    (void)app.emit(kRecordingStateChangedEvent, payload);
    if (auto pill = app.get_window("pill"); pill && pill->exists()) {
        (void)pill->emit(kRecordingStateChangedEvent, payload);
    }
}

}  // namespace tavrin::state
