/*
 * Each recording command gets the application's dictation decider through decider_of and hands it
 * the request, returning the decider's answer unchanged. If no decider is found, the command fails
 * with the error the framework gives for the missing AppState.
 */
#include "commands/audio.hpp"

#include "commands/dictation_steps.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {
namespace {

// Before set-up has stored AppState: the framework's error, which names it.
fw::Error not_set_up(const fw::AppHandle& app) { return app.state<state::AppState>().failure(); }

}  // namespace

fw::Status start_recording(fw::AppHandle& app, bool fast_timeout) {
    auto decider = decider_of(app);
    if (!decider) return not_set_up(app);
    return decider->start(fast_timeout);
}

fw::Result<std::string> stop_recording(fw::AppHandle& app) {
    auto decider = decider_of(app);
    if (!decider) return not_set_up(app);
    return decider->stop();
}

fw::Status cancel_recording(fw::AppHandle& app) {
    auto decider = decider_of(app);
    if (!decider) return not_set_up(app);
    return decider->cancel();
}

// At exit a missing decider is not an error: the function returns without doing anything, because
// no dictation can be running.
void end_recording_for_exit(fw::AppHandle& app) {
    if (auto decider = decider_of(app)) decider->quit();
}

}  // namespace tavrin::commands
