#pragma once
// The application's dictations as the commands, the shell and the tests reach them: the one
// decider of their requests and its flow on the application's desktop.
#include "dictation/decider.hpp"
#include "dictation/flow.hpp"
#include "framework/app.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {

// The one decider of the application's dictations, kept in AppState (its desktop made at the
// first call); none before set-up has stored AppState.
const dictation::Decider* decider_of(const fw::AppHandle& app);
// The same with the application's state in hand.
const dictation::Decider& decider_of(const fw::AppHandle& app, state::AppState& app_state);
// The flow of the application's dictations on its desktop, the decider's own; none before
// set-up has stored AppState.
const dictation::DictationFlow* flow_of(const fw::AppHandle& app);
// A capture of the application's recorder that ends by itself with an error (its microphone or
// the sound server went away) is stopped at once, on a task, as the user's stop would.
void follow_capture_failures(const fw::AppHandle& app);

}  // namespace tavrin::commands
