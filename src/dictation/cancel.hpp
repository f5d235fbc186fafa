#pragma once
// The cancel of a dictation at whatever stage it is: its tasks aborted, its capture dropped,
// Escape given back, the flow returned to Idle and the pill hidden. What a cancel stops besides
// the flow comes as callables, so the decisions run without an application.
#include <functional>
#include <optional>

#include "dictation/flow.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace tavrin::dictation {

struct CancelSide {
    // Raises the flag a stop or a transcription running meanwhile reads to drop its work.
    std::function<void()> raise_cancel_flag;
    // Takes the transcription task of the last stop out of where a cancel finds it.
    std::function<std::optional<fw::TaskHandle>()> take_transcription_task;
    // Drops the running capture, or one that ended by itself and is still held.
    std::function<fw::Status()> discard_capture;
    // Gives Escape back with the cancel's own wording, its first press forgotten.
    std::function<void()> release_escape;
};

// Blocks while the capture is dropped. A paste whose keystroke has begun is not taken back: the
// cancel is then ignored. Fails only when the capture could not be dropped; the dictation has
// ended all the same.
fw::Status cancel_dictation(const DictationFlow& flow, const CancelSide& side);

}  // namespace tavrin::dictation
