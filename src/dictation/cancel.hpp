#pragma once
// The cancel of a dictation at whatever stage it is: its tasks aborted, its capture dropped,
// Escape given back, the flow returned to Idle and the pill hidden.
#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "framework/result.hpp"

namespace tavrin::dictation {

// Runs in the cancel's turn, after the cancel flag was raised where the cancel arrived (so a stop
// or a transcription that runs before it drops its work). Blocks while the capture is dropped. A
// paste whose keystroke has begun is not taken back: the cancel is then ignored. Fails only when
// the capture could not be dropped; the dictation has ended all the same.
fw::Status cancel_dictation(const DictationFlow& flow, const Dictations::Lock& held);

}  // namespace tavrin::dictation
