#pragma once
// The stop of a dictation: the capture ended and encoded, and its MP3 handed to the
// transcription, or the dictation ended at Idle with a toast that says why.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "framework/result.hpp"

namespace tavrin::dictation {

// Smaller MP3s hold no audio worth sending.
inline constexpr std::size_t kMinTranscribableMp3Bytes = 101;
inline constexpr std::uint64_t kRecordingToastMs = 2000;

// Runs in the stop's turn; blocks while the capture ends and is encoded. A stop that finds the
// live dictation stopping or transcribing leaves it to its transcription. The empty text on
// success.
fw::Result<std::string> stop_dictation(const DictationFlow& flow, const Dictations::Lock& held);

// How a stop ends a dictation whose capture is over without a transcription: Escape back (`how`),
// the flow at Idle (at Error with `error`), the pill hidden and the dictation ended. A microphone
// change and the quit end a running recording the same way.
void end_without_transcription(const DictationFlow& flow, const Dictations::Lock& held, const Session& session,
                               const std::optional<std::string>& error = std::nullopt,
                               EscapeRelease how = EscapeRelease::AfterStop);

}  // namespace tavrin::dictation
