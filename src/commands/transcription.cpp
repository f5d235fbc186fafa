#include "commands/transcription.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "dictation/transcription.hpp"
#include "services/retry.hpp"
#include "services/stt_api.hpp"
#include "services/stt_endpoint.hpp"
#include "utils/text_cut.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;

// One retry, half a second after the first failure: the user sees one notification per
// dictation, never one per attempt.
const services::RetryConfig kUploadRetry{1, 500ms};

}  // namespace

dictation::TranscriptionOutcome transcribe_recording(const fw::AppHandle& app, const std::vector<std::uint8_t>& mp3) {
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

}  // namespace tavrin::commands
