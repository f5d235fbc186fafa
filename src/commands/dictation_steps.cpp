#include "commands/dictation_steps.hpp"

#include "commands/escape_cancel_key.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/unified_state.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

void hide_pill(const fw::AppHandle& app) {
    if (auto pill = app.get_window("pill")) (void)pill->hide();
}

}  // namespace

std::shared_ptr<dictation::Dictations> dictations_of(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    return app_state ? app_state->dictations : nullptr;
}

bool in_transcription(RecordingState flow) {
    return flow == RecordingState::Stopping || flow == RecordingState::Transcribing;
}

bool begin_transcription(const fw::AppHandle& app, const dictation::Session& session) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !session) return false;
    auto held = app_state->dictations->lock();
    if (fw::this_task::is_aborted() || !app_state->dictations->is_live(held, *session) ||
        state::get_recording_state(*app_state) != RecordingState::Stopping) {
        fw::log::debug(kTarget, "Transcription not started: the dictation was cancelled");
        return false;
    }
    state::transition_state(app, RecordingState::Transcribing);
    return true;
}

bool end_transcription(const fw::AppHandle& app, const dictation::Session& session, RecordingState to,
                       const std::optional<std::string>& error) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !session) return false;
    auto& dictations = *app_state->dictations;
    auto held = dictations.lock();
    if (!dictations.is_live(held, *session)) {
        fw::log::debug(kTarget, "Transcription ended after its dictation was cancelled or superseded");
        return false;
    }
    // A stop during the transcription has taken the flow to Idle and Escape back already.
    if (in_transcription(state::get_recording_state(*app_state))) {
        release_escape_after_stop(app, *app_state);
        state::transition_state(app, to, error);
    }
    if (to == RecordingState::Idle) dictations.end(held, *session);
    return true;
}

void release_escape_after_transcription(const fw::AppHandle& app, const dictation::Session& session) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !session) return;
    auto held = app_state->dictations->lock();
    if (app_state->dictations->is_live(held, *session) && in_transcription(state::get_recording_state(*app_state))) {
        release_escape_after_stop(app, *app_state);
    }
}

bool finish_dictation(const fw::AppHandle& app, const dictation::Session& session) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !session) return false;
    auto& dictations = *app_state->dictations;
    auto held = dictations.lock();
    if (!dictations.is_live(held, *session)) return false;
    const RecordingState flow = state::get_recording_state(*app_state);
    if (in_transcription(flow) || flow == RecordingState::ExecutingAction) release_escape_after_stop(app, *app_state);
    state::transition_state(app, RecordingState::Idle);
    hide_pill(app);
    dictations.end(held, *session);
    return true;
}

bool hand_over_to_action(const fw::AppHandle& app, const dictation::Session& session) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !session) return false;
    auto& dictations = *app_state->dictations;
    auto held = dictations.lock();
    if (!dictations.is_live(held, *session)) return false;
    // Only a first Escape press made while transcribing is forgotten.
    clear_escape_pending(*app_state);
    state::transition_state(app, RecordingState::ExecutingAction);
    hide_pill(app);
    dictations.note_action_of(session->number());
    return true;
}

void release_escape_after_action(const fw::AppHandle& app, const dictation::Session& session) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state || !session) return;
    auto held = app_state->dictations->lock();
    if (app_state->dictations->is_live(held, *session) &&
        state::get_recording_state(*app_state) == RecordingState::ExecutingAction) {
        release_escape_after_stop(app, *app_state);
    }
}

}  // namespace tavrin::commands
