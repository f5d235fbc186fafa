#include "commands/transcription.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/dictation_steps.hpp"
#include "commands/transcription_result.hpp"
#include "state/emit.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "services/retry.hpp"
#include "services/stt_api.hpp"
#include "services/stt_endpoint.hpp"
#include "services/wake_word.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "state/window_manager.hpp"
#include "commands/toast.hpp"
#include "utils/text_cut.hpp"
#include "utils/white_space.hpp"

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = kAudioCommandsTarget;
constexpr const char* kEmptyTranscriptText = "No speech detected - try speaking closer to the microphone";
constexpr const char* kBlankAudioMarker = "[BLANK_AUDIO]";
constexpr std::uint64_t kErrorToastMs = 2500;
constexpr std::size_t kPreviewBytes = 100;

// One retry, half a second after the first failure: the user sees one notification per
// dictation, never one per attempt.
const services::RetryConfig kUploadRetry{1, 500ms};

struct FailureTexts {
    const char* title;
    const char* body;
};

// A network failure gets the connection texts. Another kind gets them too when its text
// names "Network" or "connect" (a service that could not reach its own upstream, say).
FailureTexts failure_texts(const std::error_code& code, const std::string& error) {
    if (code == services::SttApiErrc::Network || error.find("Network") != std::string::npos ||
        error.find("connect") != std::string::npos) {
        return {"Connection Error", "Check your internet connection"};
    }
    return {"Service Unavailable", "Transcription unavailable"};
}

bool is_empty_transcript(const std::string& text) { return text == kBlankAudioMarker || utils::is_blank(text); }

bool cancel_requested(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    return app_state && app_state->cancel_requested && app_state->cancel_requested->load();
}

}  // namespace

void transcription_task(fw::AppHandle app, dictation::Session dictation, std::vector<std::uint8_t> mp3,
                        std::size_t size_kb) {
    fw::log::debug(kTarget, "Transcription task started");
    const auto started = std::chrono::steady_clock::now();

    if (!begin_transcription(app, dictation)) return;
    // A panic that ends this task early still gives Escape back and frees the flow.
    struct EndOnEarlyExit {
        fw::AppHandle app;
        dictation::Session dictation;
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
                (void)end_transcription(app, dictation, RecordingState::Error, std::string("Transcription failed"));
            } catch (...) {
                // Aborted: the cancel that aborted the task has ended the dictation itself.
            }
        }
    } early_exit{app, dictation};
    (void)emit_window_event_empty(app, "pill", "transcription-started");

    // Let the tasks that are ready (a cancel among them) run before the upload starts.
    std::this_thread::yield();
    fw::this_task::check_abort();

    if (cancel_requested(app)) {
        fw::log::info(kTarget, "Transcription cancelled");
        early_exit.armed = false;
        (void)end_transcription(app, dictation, RecordingState::Idle);
        return;
    }

    const auto client = services::stt_client_for(app);
    // transcribe takes its bytes by value: every attempt uploads a copy of its own.
    auto outcome = services::retry_with_backoff(app.runtime(), kUploadRetry, [&] { return client->transcribe(mp3); });
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (!outcome.ok()) {
        // Whatever the service answered, the log and the pages get at most its first KiB.
        const std::string error = utils::cut_error_text(outcome.error());
        fw::log::error(kTarget, "STT API failed: {}", error);
        const auto texts = failure_texts(outcome.code(), error);
        early_exit.armed = false;
        // A cancelled or superseded dictation tells the user nothing more.
        if (!while_live(app, dictation, [&] { (void)app.notifications().show(texts.title, texts.body); })) return;
        if (!end_transcription(app, dictation, RecordingState::Error, error)) return;
        (void)while_live(app, dictation,
                         [&] { show_toast_with_message(app, kTranscriptionErrorEvent, texts.body, kErrorToastMs); });
        (void)pill_reset_after_delay(app, dictation);
        return;
    }

    services::SttApiResponse response = std::move(outcome).value();
    fw::log::info(kTarget, "STT API successful: {} chars, format: {}, confidence: {:.2f}", response.text.size(),
                  response.format_type, response.confidence);
    fw::log::info(kTarget, "⏱️ TIMING: STT API call completed in {} ({}KB audio)",
                  services::duration_debug_text(elapsed), size_kb);

    if (is_empty_transcript(response.text)) {
        fw::log::info(kTarget, "Transcription returned empty - no speech detected");
        early_exit.armed = false;
        if (!while_live(app, dictation, [&] {
                (void)emit_window_event_text(app, "pill", "transcription-empty", kEmptyTranscriptText);
            })) {
            return;
        }
        release_escape_after_transcription(app, dictation);
        (void)pill_reset_after_delay(app, dictation);
        return;
    }

    if (cancel_requested(app)) {
        fw::log::info(kTarget, "Transcription completed but was cancelled, discarding result");
        early_exit.armed = false;
        (void)end_transcription(app, dictation, RecordingState::Idle);
        return;
    }

    fw::log::info(kTarget, "⏱️ TIMING: Total pipeline completed in {}", services::duration_debug_text(elapsed));
    fw::log::debug(kTarget, "Final text ({} chars): {}", response.text.size(),
                   utils::utf8_prefix(response.text, kPreviewBytes));

    auto wake = services::detect_wake_phrase(response.text);
    fw::log::info(kTarget, "Wake word detection: detected={}, has_command={}", wake.detected, wake.command.has_value());

    // The result task owns the flow from here; nobody waits for it, and the dictation's end
    // aborts it.
    early_exit.armed = false;
    dictation->own(app.spawn("handle_transcription_result", [app, dictation, text = std::move(response.text),
                                                             detected = wake.detected,
                                                             command = std::move(wake.command)]() mutable {
        handle_transcription_result(std::move(app), std::move(dictation), std::move(text), detected,
                                    std::move(command));
    }));
}

}  // namespace tavrin::commands
