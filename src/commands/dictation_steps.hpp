#pragma once
// The steps of one dictation after its capture has ended: the hand-over from the stop to the
// transcription, the end of the transcription, the hand-over to a voice action and the end of
// the dictation. Each runs under the dictation lock and acts only while its dictation is live,
// so that the flow and the Escape key change together and a step of an ended dictation (one
// cancelled, or superseded by a newer start) touches nothing.
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "framework/app.hpp"
#include "state/app_state.hpp"
#include "state/state_machine.hpp"

namespace tavrin::commands {

// The log target of the whole dictation flow: the recording commands and the steps below.
inline constexpr const char* kAudioCommandsTarget = "tavrin_app_lib::commands::audio";

// The application's dictations; none before set-up has stored AppState.
std::shared_ptr<dictation::Dictations> dictations_of(const fw::AppHandle& app);

// The flow is in one of the states a transcription moves it through.
bool in_transcription(RecordingState flow);

// Moves the flow from Stopping to Transcribing. False, and nothing changed, when the dictation
// has ended (a cancel came first), the flow is no longer at Stopping, or the task was aborted.
bool begin_transcription(const fw::AppHandle& app, const dictation::Session& session);

// The transcription is over: gives Escape back and moves the flow to `to` while the flow is
// still the transcription's; a move to Idle ends the dictation. False when the dictation has
// ended, and then nothing is changed.
bool end_transcription(const fw::AppHandle& app, const dictation::Session& session, RecordingState to,
                       const std::optional<std::string>& error = std::nullopt);

// The transcription is over but the flow stays where it is for a moment (an empty transcript
// stays on the pill until the delayed reset): only Escape is given back.
void release_escape_after_transcription(const fw::AppHandle& app, const dictation::Session& session);

// The dictation has done its work: Escape back, the flow at Idle, the pill hidden, and the
// dictation ended. False when it had ended already.
bool finish_dictation(const fw::AppHandle& app, const dictation::Session& session);

// Hands the dictation to its voice action: the flow to ExecutingAction and the pill hidden;
// Escape stays, a double Escape then cancels the action. False when the dictation has ended.
bool hand_over_to_action(const fw::AppHandle& app, const dictation::Session& session);

// The voice action has run: Escape goes back to the other programs while the outcome shows.
void release_escape_after_action(const fw::AppHandle& app, const dictation::Session& session);

// Runs `step` under the dictation lock while the dictation is live; false, without running it,
// once it has ended.
template <class Step>
bool while_live(const fw::AppHandle& app, const dictation::Session& session, Step&& step) {
    auto dictations = dictations_of(app);
    if (!dictations || !session) return false;
    auto held = dictations->lock();
    if (!dictations->is_live(held, *session)) return false;
    step();
    return true;
}

}  // namespace tavrin::commands
