#pragma once
// What becomes of a kept transcript: dictation is pasted into the focused application, the
// wake phrase alone gets a hint, the wake phrase with a command is handed to its voice action,
// which runs as a task of its own. The paste and the action are the dictation's desktop's.
#include <chrono>
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"

namespace tavrin::dictation {

// The focused application gets its keys a moment after the pill has had its say.
inline constexpr std::chrono::milliseconds kPasteDelay{50};
// How long the result's toasts stay.
inline constexpr std::chrono::milliseconds kResultToastTime{2500};

// Runs in the result task, which belongs to `session`: once that has ended it pastes nothing
// and shows nothing. A voice action runs as a task of its own that outlives a cancel of the
// dictation (the action has its own cancel); its end-of-action reset then touches only what no
// newer dictation has taken.
void handle_transcription_result(const DictationFlow& flow, const Session& session, const std::string& transcript,
                                 bool detected, const std::optional<std::string>& command);

}  // namespace tavrin::dictation
