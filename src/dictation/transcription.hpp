#pragma once
// The transcription of one dictation's recording: the flow to Transcribing, the service's
// answer, and what it leads to (an error on the pill, an empty transcript, a cancel, or the
// result task that pastes or hands over to a voice action). The service, the wake phrase,
// the notifications and the pill's events come as callables.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"
#include "dictation/result.hpp"
#include "framework/json.hpp"

namespace tavrin::dictation {

// What the speech-to-text service answered, after its retry.
struct TranscriptionOutcome {
    bool ok = false;
    // ok: the transcript and what the service said of it.
    std::string text;
    std::string format_type;
    double confidence = 0.0;
    // Not ok: the error, cut to what the log and the pages are shown, and whether the
    // connection itself failed.
    std::string error;
    bool network_failure = false;
};

struct WakePhrase {
    bool detected = false;
    std::optional<std::string> command;
};

struct Transcriber {
    // Uploads the recording and waits for the answer (blocking; throws fw::TaskAborted when
    // the task is aborted, the upload going with it).
    std::function<TranscriptionOutcome(const std::vector<std::uint8_t>& mp3)> transcribe;
    std::function<WakePhrase(const std::string& transcript)> wake_phrase;
    // A desktop notification.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // An event for the pill's page.
    std::function<void(const std::string& event, const fw::Json& payload)> tell_pill;
    // The user asked to cancel the current recording or transcription.
    std::function<bool()> cancel_raised;
    // What becomes of a kept transcript.
    ResultHandling result;
};

// The body of the transcription task, which `session` owns: every step that shows something
// asks the dictation first, and the result task it hands a transcript to is the dictation's too.
void run_transcription(const DictationFlow& flow, const Transcriber& transcriber, const Session& session,
                       const std::vector<std::uint8_t>& mp3, std::size_t size_kb);

}  // namespace tavrin::dictation
