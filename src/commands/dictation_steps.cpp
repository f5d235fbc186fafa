#include "commands/dictation_steps.hpp"

#include "commands/escape_cancel_key.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/unified_state.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

bool transcription_running(RecordingState flow) {
    return flow == RecordingState::Stopping || flow == RecordingState::Transcribing;
}

}  // namespace

std::unique_lock<std::mutex> lock_dictation_steps(state::AppState& app_state) {
    return std::unique_lock(app_state.dictation_steps->mutex);
}

std::uint64_t current_dictation(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    return app_state ? app_state->dictation_steps->generation.load() : 0;
}

bool begin_transcription(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return false;
    auto lock = lock_dictation_steps(*app_state);
    if (fw::this_task::is_aborted() || state::get_recording_state(*app_state) != RecordingState::Stopping) {
        fw::log::debug(kTarget, "Transcription not started: the dictation was cancelled");
        return false;
    }
    state::transition_state(app, RecordingState::Transcribing);
    return true;
}

void end_transcription(const fw::AppHandle& app, RecordingState to, const std::optional<std::string>& error) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return;
    auto lock = lock_dictation_steps(*app_state);
    if (!transcription_running(state::get_recording_state(*app_state))) {
        fw::log::debug(kTarget, "Transcription ended after the dictation was cancelled");
        return;
    }
    release_escape_after_stop(app, *app_state);
    state::transition_state(app, to, error);
}

void release_escape_after_transcription(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return;
    auto lock = lock_dictation_steps(*app_state);
    if (transcription_running(state::get_recording_state(*app_state))) release_escape_after_stop(app, *app_state);
}

}  // namespace tavrin::commands
