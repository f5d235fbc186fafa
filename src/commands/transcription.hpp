#pragma once
// The background task that turns a finished recording into text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dictation/dictation.hpp"
#include "dictation/transcription.hpp"
#include "framework/app.hpp"

namespace tavrin::commands {

// The speech-to-text service of `app` (the managed endpoint, or the built-in one) with its retry.
// Blocks; an abort of the calling task drops the upload.
dictation::TranscriptionOutcome transcribe_recording(const fw::AppHandle& app, const std::vector<std::uint8_t>& mp3);

}  // namespace tavrin::commands
