#include "dictation/stop.hpp"

#include <chrono>
#include <utility>

#include "dictation/start.hpp"
#include "dictation/transcription.hpp"
#include "framework/log.hpp"
#include "utils/logger.hpp"
#include "utils/utc_timestamp.hpp"

namespace tavrin::dictation {
namespace {

namespace logger = utils::logger;
using logger::LogLevel;

constexpr const char* kTarget = kAudioCommandsTarget;
constexpr const char* kNoSpeechLine = "Recording cancelled: no speech detected within timeout";

void show_toast(const DictationFlow& flow, const char* kind, const fw::Json& payload) {
    flow.show_toast(kind, payload, std::chrono::milliseconds(kRecordingToastMs));
}

void tell_stream_end(const DictationFlow& flow, const std::string& error) {
    flow.show_toast("recording-error", fw::Json(error), std::chrono::milliseconds(kRecordingErrorToastMs));
}

// The dictation is over for the user: Escape back, the flow at Idle, the pill hidden.
std::string end_at_idle(const DictationFlow& flow, const Dictations::Lock& held, const Session& session) {
    end_without_transcription(flow, held, session);
    return std::string();
}

// A stop that failed still ends the recording for the user: nothing else would move the flow
// on from Stopping, and Escape would stay taken from every other program.
fw::Result<std::string> fail_stop(const DictationFlow& flow, const Dictations::Lock& held, const Session& session,
                                  const std::string& error) {
    end_without_transcription(flow, held, session, error);
    return fw::err(error);
}

std::string hand_over_for_transcription(const DictationFlow& flow, const Dictations::Lock& held, Session session,
                                        std::vector<std::uint8_t> mp3) {
    const std::size_t size = mp3.size();
    if (size < kMinTranscribableMp3Bytes) {
        fw::log::warn(kTarget, "MP3 data too short - no audio samples");
        show_toast(flow, "recording-too-short", fw::Json("No audio captured"));
        return end_at_idle(flow, held, session);
    }
    Dictations& dictations = flow.dictations();
    // Escape stays the cancel key until the transcription is over. A first press made before
    // the stop was asked for was forgotten when it arrived; one made since stays, so a double
    // Escape pressed as the stop runs still cancels.
    logger::log_with_context(LogLevel::Debug, "Proceeding to transcription",
                             {{"audio_size_bytes", std::to_string(size)}, {"stage", "pre_transcription"}});
    const std::size_t size_kb = size / 1024;
    fw::log::info(kTarget, "🤖 Using Groq Whisper for transcription ({} KB MP3 audio)", size_kb);

    // A capture that ran without a dictation of its own (none is live) gets one now.
    if (!session) session = dictations.begin(held);
    auto stand_in = flow.desktop().transcription_stand_in();
    fw::TaskHandle task = flow.desktop().spawn(
        "transcription_task", [flow, stand_in = std::move(stand_in), session, mp3 = std::move(mp3), size_kb]() mutable {
            if (stand_in) {
                stand_in(session, std::move(mp3), size_kb);
            } else {
                run_transcription(flow, session, mp3, size_kb);
            }
        });
    session->own(task);
    dictations.keep_transcription(std::move(task));
    return std::string();
}

}  // namespace

void end_without_transcription(const DictationFlow& flow, const Dictations::Lock& held, const Session& session,
                               const std::optional<std::string>& error, EscapeRelease how) {
    // Ended first: a task it still owns stops before the flow moves on.
    if (session) flow.dictations().end(held, *session);
    flow.release_escape(how);
    flow.move_flow(error ? RecordingState::Error : RecordingState::Idle, error);
    flow.desktop().hide(Window::Pill);
}

fw::Result<std::string> stop_dictation(const DictationFlow& flow, const Dictations::Lock& held) {
    logger::log_operation_start("RECORDING_STOP");
    logger::log_with_context(LogLevel::Debug, "Stop recording command",
                             {{"command", "stop_recording"}, {"timestamp", utils::utc_now_rfc3339()}});
    logger::log_state_change("RECORDING", "recording", "stopping", true);

    DictationDesktop& desktop = flow.desktop();
    Dictations& dictations = flow.dictations();
    // The dictation being stopped, if one is live.
    const Session session = dictations.live(held);
    // A stop that came first has handed this dictation to its transcription: the flow, Escape
    // and the pill are the transcription's until it ends.
    if (session && DictationFlow::in_transcription(flow.flow())) {
        fw::log::info(kTarget, "Stop ignored: the recording is already being transcribed");
        return std::string();
    }

    // A refused change (a stop from Idle or Transcribing) does not stop the stop.
    flow.move_flow(RecordingState::Stopping, std::nullopt);
    fw::log::info(kTarget, "🛑 Stopping recording...");

    using Answer = CaptureStop::Answer;
    CaptureStop stopped = desktop.stop_capture();
    // The capture ended with its stream (the microphone or the sound server went away): the
    // user is told why, and what it heard until then still goes on.
    const bool stream_ended = !stopped.stream_end.empty();
    if (stream_ended) tell_stream_end(flow, stopped.stream_end);
    switch (stopped.answer) {
        // A dictation whose capture was taken elsewhere is over.
        case Answer::NotRecording:
            fw::log::warn(kTarget, "stop_recording called but recorder has no pending data: {}", stopped.error);
            return end_at_idle(flow, held, session);
        case Answer::Unavailable: return fail_stop(flow, held, session, stopped.error);
        case Answer::Failed: return fail_stop(flow, held, session, "Failed to stop recording: " + stopped.error);
        case Answer::NoSpeech:
            fw::log::info(kTarget, kNoSpeechLine);
            show_toast(flow, "recording-no-speech", fw::Json("No speech detected"));
            return end_at_idle(flow, held, session);
        case Answer::Empty:
            fw::log::warn(kTarget, "Recording was empty - no audio captured");
            if (!stream_ended) show_toast(flow, "recording-too-short", fw::Json("No audio captured"));
            return end_at_idle(flow, held, session);
        case Answer::SilenceStopped:
            fw::log::info(kTarget, "Recording stopped due to silence: {} bytes", stopped.mp3.size());
            show_toast(flow, "recording-stopped-silence", fw::Json(nullptr));
            break;
        case Answer::Stopped:
            fw::log::info(kTarget, "Recording stopped: {} bytes captured", stopped.mp3.size());
            break;
    }

    if (dictations.cancel_raised()) {
        fw::log::info(kTarget, "Recording was cancelled, skipping transcription");
        return end_at_idle(flow, held, session);
    }
    return hand_over_for_transcription(flow, held, session, std::move(stopped.mp3));
}

}  // namespace tavrin::dictation
