#pragma once
// The application's dictations as the commands, the shell and the tests reach them: the decider
// of their requests, their flow on the application's desktop, and the steps of
// dictation/flow.hpp for callers that hold an application handle.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dictation/decider.hpp"
#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "dictation/state_machine.hpp"
#include "framework/app.hpp"

namespace tavrin::commands {

// The log target of the whole dictation flow: the recording commands and the steps below.
inline constexpr const char* kAudioCommandsTarget = dictation::kFlowLogTarget;

// The application's dictations; none before set-up has stored AppState.
std::shared_ptr<dictation::Dictations> dictations_of(const fw::AppHandle& app);

// The flow of the application's dictations on its desktop (made at the first call and kept);
// none before set-up has stored AppState.
std::optional<dictation::DictationFlow> flow_of(const fw::AppHandle& app);
// The one decider of the application's dictations; none before set-up has stored AppState.
std::optional<dictation::Decider> decider_of(const fw::AppHandle& app);

// The steps of dictation::DictationFlow through the application; each is false, or does
// nothing, before set-up has stored AppState.
bool begin_transcription(const fw::AppHandle& app, const dictation::Session& session);
bool end_transcription(const fw::AppHandle& app, const dictation::Session& session, RecordingState to,
                       const std::optional<std::string>& error = std::nullopt);
void release_escape_after_transcription(const fw::AppHandle& app, const dictation::Session& session);

}  // namespace tavrin::commands
