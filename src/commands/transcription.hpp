#pragma once
// The background task that turns a finished recording into text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dictation/dictation.hpp"
#include "dictation/transcription.hpp"
#include "framework/app.hpp"

namespace tavrin::commands {

// Where a stop sends a usable recording. The real program runs the transcription; a test
// manages one of these to see what a stop hands over without reaching the service.
struct TranscriptionLauncher {
    std::function<void(fw::AppHandle app, dictation::Session dictation, std::vector<std::uint8_t> mp3,
                       std::size_t size_kb)>
        run;
};

// The speech-to-text service of `app` (the managed endpoint, or the built-in one) with its retry.
// Blocks; an abort of the calling task drops the upload.
dictation::TranscriptionOutcome transcribe_recording(const fw::AppHandle& app, const std::vector<std::uint8_t>& mp3);

}  // namespace tavrin::commands
