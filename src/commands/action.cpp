#include "commands/action.hpp"

#include "framework/log.hpp"
#include "services/action_state.hpp"

namespace tavrin::commands {

using services::ActionPhase;
using services::ActionStateManager;

fw::Result<fw::Json> get_action_state(const fw::AppHandle& app) {
    auto manager = app.state<ActionStateManager>();
    if (!manager) return manager.failure();
    return manager.value()->get_state().to_json();
}

fw::Result<fw::Json> is_action_active(const fw::AppHandle& app) {
    auto manager = app.state<ActionStateManager>();
    if (!manager) return manager.failure();
    return fw::Json(manager.value()->is_active());
}

fw::Result<fw::Json> cancel_action(const fw::AppHandle& app) {
    auto found = app.state<ActionStateManager>();
    if (!found) return found.failure();
    ActionStateManager& manager = *found.value();

    if (manager.get_phase().kind == ActionPhase::Kind::Idle) {
        fw::log::debug(kActionCommandLogTarget, "[ACTION] Cancel requested but no action is active");
        return fw::Json(nullptr);
    }
    fw::log::info(kActionCommandLogTarget, "[ACTION] Cancelling active action");
    // The request wakes the running action at once; it waits for this sequence to end before it
    // records its own "Cancelled", so that is what the phase ends as. The end-of-action task resets.
    auto sequence = manager.cancel_sequence();
    manager.request_cancel();
    (void)app.emit("action-cancelled", fw::Json(nullptr));
    manager.transition(ActionPhase::error(services::kActionCancelledError), app);
    return fw::Json(nullptr);
}

}  // namespace tavrin::commands
