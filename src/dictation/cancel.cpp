#include "dictation/cancel.hpp"

#include "framework/log.hpp"

namespace tavrin::dictation {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

}  // namespace

fw::Status cancel_dictation(const DictationFlow& flow, const Dictations::Lock& held) {
    DictationDesktop& desktop = flow.desktop();
    Dictations& dictations = flow.dictations();

    // A start that came first is cancelled whole; a stop that came first saw the flag and
    // dropped its recording.
    const Session session = dictations.live(held);
    // Everything the dictation still runs ends with it: transcription, result and paste.
    if (session && !dictations.end_unless_pasting(held, *session)) {
        // A paste whose keystroke has begun is not taken back: the text arrives and nothing
        // claims a cancel. The flag is read by no step after the keystroke.
        fw::log::info(kTarget, "Cancel ignored: the transcript is already being pasted");
        return {};
    }
    const RecordingState state = flow.flow();
    fw::log::info(kTarget, "Current state when cancelling: {}", log_name(state));

    if (auto task = dictations.take_transcription()) {
        fw::log::info(kTarget, "Aborting transcription task");
        task->abort();
    }

    if (auto discarded = desktop.discard_capture(); !discarded) return discarded.failure();

    flow.release_escape(EscapeRelease::AfterCancel);

    switch (state) {
        case RecordingState::Recording:
            flow.move_flow(RecordingState::Stopping, std::nullopt);
            flow.move_flow(RecordingState::Idle, std::nullopt);
            break;
        case RecordingState::Transcribing:
            flow.move_flow(RecordingState::Error, std::string("Transcription cancelled"));
            flow.move_flow(RecordingState::Idle, std::nullopt);
            break;
        case RecordingState::Idle:
        case RecordingState::Starting:
        case RecordingState::Stopping:
        case RecordingState::ExecutingAction:
        case RecordingState::Error: flow.move_flow(RecordingState::Idle, std::nullopt); break;
    }
    desktop.hide(Window::Pill);
    fw::log::info(kTarget, "=== CANCEL RECORDING COMPLETED ===");
    return {};
}

}  // namespace tavrin::dictation
