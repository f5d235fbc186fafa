#include "dictation/transcription.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "dictation/events.hpp"
#include "dictation/result.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "utils/elapsed.hpp"
#include "utils/text_cut.hpp"
#include "utils/white_space.hpp"

namespace tavrin::dictation {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = kAudioCommandsTarget;
constexpr const char* kEmptyTranscriptText = "No speech detected - try speaking closer to the microphone";
constexpr const char* kBlankAudioMarker = "[BLANK_AUDIO]";
constexpr std::chrono::milliseconds kErrorToastTime{2500};
constexpr std::size_t kPreviewBytes = 100;

struct FailureTexts {
    const char* title;
    const char* body;
};

// A network failure gets the connection texts. Another kind gets them too when its text
// names "Network" or "connect" (a service that could not reach its own upstream, say).
FailureTexts failure_texts(const TranscriptionOutcome& outcome) {
    if (outcome.network_failure || outcome.error.find("Network") != std::string::npos ||
        outcome.error.find("connect") != std::string::npos) {
        return {"Connection Error", "Check your internet connection"};
    }
    return {"Service Unavailable", "Transcription unavailable"};
}

bool is_empty_transcript(const std::string& text) { return text == kBlankAudioMarker || utils::is_blank(text); }

}  // namespace

void run_transcription(const DictationFlow& flow, const Session& session, const std::vector<std::uint8_t>& mp3,
                       std::size_t size_kb) {
    DictationDesktop& desktop = flow.desktop();
    fw::log::debug(kTarget, "Transcription task started");
    const auto started = std::chrono::steady_clock::now();

    if (!flow.begin_transcription(session)) return;
    // A panic that ends this task early still gives Escape back and frees the flow.
    struct EndOnEarlyExit {
        const DictationFlow& flow;
        const Session& session;
        bool armed = true;
        ~EndOnEarlyExit() {
            if (!armed) return;
            // An abort belongs to whoever aborted (a cancel ends the dictation itself); the
            // upload in flight went with its connection, so no late transcript can arrive.
            if (fw::this_task::is_aborted()) {
                fw::log::info(kTarget, "Transcription cancelled, its upload dropped");
                return;
            }
            try {
                (void)flow.end_transcription(session, RecordingState::Error, std::string("Transcription failed"));
            } catch (...) {
                // Aborted: the cancel that aborted the task has ended the dictation itself.
            }
        }
    } early_exit{flow, session};
    desktop.tell_pill("transcription-started", fw::Json(nullptr));

    // Let the tasks that are ready (a cancel among them) run before the upload starts.
    std::this_thread::yield();
    fw::this_task::check_abort();

    if (flow.dictations().cancel_raised()) {
        fw::log::info(kTarget, "Transcription cancelled");
        early_exit.armed = false;
        (void)flow.end_transcription(session, RecordingState::Idle);
        return;
    }

    TranscriptionOutcome outcome = desktop.transcribe(mp3);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (!outcome.ok) {
        fw::log::error(kTarget, "STT API failed: {}", outcome.error);
        const auto texts = failure_texts(outcome);
        early_exit.armed = false;
        // A cancelled or superseded dictation tells the user nothing more.
        if (!flow.while_live(session, [&] { desktop.notify(texts.title, texts.body); })) return;
        if (!flow.end_transcription(session, RecordingState::Error, outcome.error)) return;
        (void)flow.while_live(
            session, [&] { flow.show_toast(kTranscriptionErrorEvent, fw::Json(texts.body), kErrorToastTime); });
        (void)flow.pill_reset_after_delay(session);
        return;
    }

    fw::log::info(kTarget, "STT API successful: {} chars, format: {}, confidence: {:.2f}", outcome.text.size(),
                  outcome.format_type, outcome.confidence);
    fw::log::info(kTarget, "⏱️ TIMING: STT API call completed in {} ({}KB audio)",
                  utils::duration_debug_text(elapsed), size_kb);

    if (is_empty_transcript(outcome.text)) {
        fw::log::info(kTarget, "Transcription returned empty - no speech detected");
        early_exit.armed = false;
        if (!flow.while_live(session,
                             [&] { desktop.tell_pill("transcription-empty", fw::Json(kEmptyTranscriptText)); })) {
            return;
        }
        flow.release_escape_after_transcription(session);
        (void)flow.pill_reset_after_delay(session);
        return;
    }

    if (flow.dictations().cancel_raised()) {
        fw::log::info(kTarget, "Transcription completed but was cancelled, discarding result");
        early_exit.armed = false;
        (void)flow.end_transcription(session, RecordingState::Idle);
        return;
    }

    fw::log::info(kTarget, "⏱️ TIMING: Total pipeline completed in {}", utils::duration_debug_text(elapsed));
    fw::log::debug(kTarget, "Final text ({} chars): {}", outcome.text.size(),
                   utils::utf8_prefix(outcome.text, kPreviewBytes));

    WakePhrase wake = desktop.wake_phrase(outcome.text);
    fw::log::info(kTarget, "Wake word detection: detected={}, has_command={}", wake.detected, wake.command.has_value());

    // The result task owns the flow from here; nobody waits for it, and the dictation's end
    // aborts it.
    early_exit.armed = false;
    session->own(desktop.spawn("handle_transcription_result",
                               [flow, session, text = std::move(outcome.text), detected = wake.detected,
                                command = std::move(wake.command)] {
                                   handle_transcription_result(flow, session, text, detected, command);
                               }));
}

}  // namespace tavrin::dictation
