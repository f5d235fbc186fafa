#include "commands/dictation_steps.hpp"

#include <optional>
#include <utility>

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

thread_local std::optional<std::uint64_t> transcribed_dictation;

// A newer recording has started since the dictation this thread transcribes.
bool dictation_moved_on(const state::AppState& app_state) {
    return transcribed_dictation && *transcribed_dictation != app_state.dictation_steps->generation.load();
}

// Under the dictation lock: whether the flow still belongs to the transcription on this thread.
bool transcription_owns_flow(state::AppState& app_state) {
    return !dictation_moved_on(app_state) && transcription_running(state::get_recording_state(app_state));
}

}  // namespace

std::unique_lock<std::mutex> lock_dictation_steps(state::AppState& app_state) {
    return std::unique_lock(app_state.dictation_steps->mutex);
}

std::uint64_t current_dictation(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    return app_state ? app_state->dictation_steps->generation.load() : 0;
}

TranscriptionOf::TranscriptionOf(std::uint64_t dictation) : outer_(std::exchange(transcribed_dictation, dictation)) {}

TranscriptionOf::~TranscriptionOf() { transcribed_dictation = outer_; }

std::uint64_t dictation_of_this_step(const fw::AppHandle& app) {
    return transcribed_dictation.value_or(current_dictation(app));
}

bool begin_transcription(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return false;
    auto lock = lock_dictation_steps(*app_state);
    if (fw::this_task::is_aborted() || state::get_recording_state(*app_state) != RecordingState::Stopping ||
        dictation_moved_on(*app_state)) {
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
    if (!transcription_owns_flow(*app_state)) {
        fw::log::debug(kTarget, "Transcription ended after its dictation was cancelled or stopped");
        return;
    }
    release_escape_after_stop(app, *app_state);
    state::transition_state(app, to, error);
}

void release_escape_after_transcription(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return;
    auto lock = lock_dictation_steps(*app_state);
    if (transcription_owns_flow(*app_state)) release_escape_after_stop(app, *app_state);
}

}  // namespace tavrin::commands
