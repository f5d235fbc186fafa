#include "commands/transcription.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "commands/dictation_steps.hpp"
#include "commands/transcription_result.hpp"
#include "dictation/transcription.hpp"
#include "services/retry.hpp"
#include "services/stt_api.hpp"
#include "services/stt_endpoint.hpp"
#include "services/wake_word.hpp"
#include "state/app_state.hpp"
#include "state/emit.hpp"
#include "state/floating_window.hpp"
#include "utils/text_cut.hpp"

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;

// One retry, half a second after the first failure: the user sees one notification per
// dictation, never one per attempt.
const services::RetryConfig kUploadRetry{1, 500ms};

// The speech-to-text service of `app` (the managed endpoint, or the built-in one), with its retry.
dictation::TranscriptionOutcome transcribe(const fw::AppHandle& app, const std::vector<std::uint8_t>& mp3) {
    const auto client = services::stt_client_for(app);
    // transcribe takes its bytes by value: every attempt uploads a copy of its own.
    auto outcome = services::retry_with_backoff(app.runtime(), kUploadRetry, [&] { return client->transcribe(mp3); });
    dictation::TranscriptionOutcome answer;
    if (!outcome.ok()) {
        // Whatever the service answered, the log and the pages get at most its first KiB.
        answer.error = utils::cut_error_text(outcome.error());
        answer.network_failure = outcome.code() == services::SttApiErrc::Network;
        return answer;
    }
    services::SttApiResponse response = std::move(outcome).value();
    answer.ok = true;
    answer.text = std::move(response.text);
    answer.format_type = std::move(response.format_type);
    answer.confidence = response.confidence;
    return answer;
}

}  // namespace

dictation::Transcriber transcriber_of(const fw::AppHandle& app) {
    dictation::Transcriber transcriber;
    transcriber.transcribe = [app](const std::vector<std::uint8_t>& mp3) { return transcribe(app, mp3); };
    transcriber.wake_phrase = [](const std::string& transcript) {
        auto wake = services::detect_wake_phrase(transcript);
        return dictation::WakePhrase{wake.detected, std::move(wake.command)};
    };
    transcriber.notify = [app](const std::string& title, const std::string& body) {
        (void)app.notifications().show(title, body);
    };
    transcriber.tell_pill = [app](const std::string& event, const fw::Json& payload) {
        (void)emit_window_event(app, kPillWindowLabel, event, payload);
    };
    transcriber.cancel_raised = [app] {
        auto app_state = app.try_state<state::AppState>();
        return app_state && app_state->dictations->cancel_raised();
    };
    transcriber.result = result_handling_of(app);
    return transcriber;
}

void transcription_task(fw::AppHandle app, dictation::Session dictation, std::vector<std::uint8_t> mp3,
                        std::size_t size_kb) {
    if (auto flow = flow_of(app)) dictation::run_transcription(*flow, transcriber_of(app), dictation, mp3, size_kb);
}

}  // namespace tavrin::commands
