#pragma once
// What becomes of a kept transcript: dictation is pasted into the focused application, the
// wake phrase alone gets a hint, the wake phrase with a command is handed to its voice action,
// which runs as a task of its own. The paste and the action come as callables, so the decisions
// run without an application.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"

namespace tavrin::dictation {

// The focused application gets its keys a moment after the pill has had its say.
inline constexpr std::chrono::milliseconds kPasteDelay{50};
// How long the result's toasts stay.
inline constexpr std::chrono::milliseconds kResultToastTime{2500};

// What a paste came to.
struct PasteOutcome {
    enum class Kind { Pasted, Withdrawn, Failed };
    Kind kind = Kind::Pasted;
    // Failed: the paste's error, for the log, and the toast that tells the user.
    std::string error;
    std::string toast_kind;
    std::string toast_text;
};

// Puts the text into the focused application. Blocks; asks `may_set_clipboard` before it sets
// the clipboard and `may_send_keys` once more before its first key event, and is withdrawn when
// either refuses.
using PasteText = std::function<PasteOutcome(const std::string& text, std::function<bool()> may_set_clipboard,
                                             std::function<bool()> may_send_keys)>;

// The voice action's side: its state and the call that carries it out.
struct VoiceAction {
    // The action state is there to run one (set-up has stored it).
    std::function<bool()> available;
    std::function<void()> clear_cancel;
    std::function<bool()> cancel_requested;
    // The phase to Processing, announced to the pages.
    std::function<void()> begin;
    // Carries the command out to its end (blocking; throws fw::TaskAborted when aborted).
    std::function<void(const std::string& command)> run;
};

struct ResultHandling {
    PasteText paste;
    VoiceAction action;
};

// Runs in the result task, which belongs to `session`: once that has ended it pastes nothing
// and shows nothing. A voice action runs as a task of its own that outlives a cancel of the
// dictation (the action has its own cancel); its end-of-action reset then touches only what no
// newer dictation has taken.
void handle_transcription_result(const DictationFlow& flow, const ResultHandling& handling, const Session& session,
                                 const std::string& transcript, bool detected,
                                 const std::optional<std::string>& command);

}  // namespace tavrin::dictation
