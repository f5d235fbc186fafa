/*
 * Starts a dictation under the caller's lock. It refuses when the dictations are closed or the
 * user is not signed in, brings the flow from Error back to Idle, then moves it to Starting and
 * begins a session only if that move took. Loading the options and starting the capture follow;
 * only a running capture moves the flow to Recording, shows the pill and takes Escape. Every
 * earlier return after the session began ends it again through a guard, and the two recorder
 * failures also put the flow in Error with a toast.
 */
#include "dictation/start.hpp"

#include <chrono>

#include "framework/log.hpp"
#include "utils/elapsed.hpp"
#include "utils/logger.hpp"
#include "utils/utc_timestamp.hpp"

namespace tavrin::dictation {

const char* error_domain(StartErrc) { return "start_recording"; }

// Only CannotStart has a name; any other value cast to StartErrc falls through to "unknown".
const char* error_name(StartErrc code) {
    switch (code) {
        case StartErrc::CannotStart: return "cannot start";
    }
    return "unknown";
}

const char* recorder_start_toast_text(const std::string& error) {
    // Matches are case-sensitive and tried in order, so "access denied, device busy" reads as a
    // permission error, and "Device not found" matches only through "not found".
    const auto has = [&error](const char* part) { return error.find(part) != std::string::npos; };
    if (has("permission") || has("access")) return "Microphone permission denied";
    if (has("device") || has("not found")) return "No microphone found";
    if (has("in use") || has("busy")) return "Microphone busy";
    return "Recording failed";
}

namespace {

namespace logger = utils::logger;
using logger::LogLevel;
using Clock = fw::Clock;

constexpr const char* kTarget = kAudioCommandsTarget;

std::string ms_since(const Clock& clock, Clock::time_point start) {
    return std::to_string(utils::elapsed_ms(clock, start));
}

// Runs before the flow leaves Idle and before any session begins, so only a sign-in prompt, the
// logs and the error are left behind.
fw::Status refuse_without_credentials(DictationDesktop& desktop, Clock::time_point validation_start) {
    fw::log::warn(kTarget, "Voice features blocked - invalid credentials for desktop app");
    desktop.ask_to_sign_in();
    logger::log_operation_failed("RECORDING_START", kInvalidCredentialsError);
    logger::log_with_context(LogLevel::Debug, "Validation failed",
                             {{"stage", "validation"},
                              {"validation_time_ms", ms_since(desktop.runtime().clock(), validation_start)}});
    return fw::err(kInvalidCredentialsError);
}

// The recorder could not start (text E): the flow shows the error and the toast says why.
fw::Status fail_recorder_start(const DictationFlow& flow, Clock::time_point init_start, const std::string& error) {
    DictationDesktop& desktop = flow.desktop();
    logger::log_operation_failed("RECORDER_START", error);
    logger::log_with_context(LogLevel::Debug, "Recorder start failed",
                             {{"init_time_ms", ms_since(desktop.runtime().clock(), init_start)}});
    flow.move_flow(RecordingState::Error, error);
    flow.show_toast("recording-error", fw::Json(recorder_start_toast_text(error)),
                    std::chrono::milliseconds(kRecordingErrorToastMs));
    return fw::err(error);
}

// The capture started but was over at once; the flow, the toast and the returned status each get
// their own text.
fw::Status fail_capture_over_at_once(const DictationFlow& flow, Clock::time_point init_start) {
    DictationDesktop& desktop = flow.desktop();
    logger::log_operation_failed("RECORDER_INIT", "Recording failed to start after initialization");
    logger::log_with_context(LogLevel::Debug, "Recorder initialization failed",
                             {{"init_time_ms", ms_since(desktop.runtime().clock(), init_start)}});
    flow.move_flow(RecordingState::Error, std::string("Microphone initialization failed"));
    flow.show_toast("recording-error", fw::Json("Microphone access failed"),
                    std::chrono::milliseconds(kRecordingErrorToastMs));
    return fw::err("Failed to start recording");
}

}  // namespace

fw::Status start_dictation(const DictationFlow& flow, const Dictations::Lock& held, bool fast_timeout) {
    DictationDesktop& desktop = flow.desktop();
    Dictations& dictations = flow.dictations();
    const Clock& clock = desktop.runtime().clock();
    const auto started_at = clock.now();
    logger::log_operation_start("RECORDING_START");
    logger::log_with_context(LogLevel::Debug, "Recording command started",
                             {{"command", "start_recording"}, {"timestamp", utils::utc_now_rfc3339()}});

    // A start still in line when the program quit would open the microphone during shut-down.
    if (dictations.closed()) return fw::err(kQuittingError);
    // Clearing Error first lets the move to Starting below begin from Idle.
    if (flow.flow() == RecordingState::Error) flow.move_flow(RecordingState::Idle, std::string("recover"));

    const auto validation_start = clock.now();
    if (!desktop.signed_in()) return refuse_without_credentials(desktop, validation_start);
    logger::log_performance("RECORDING_VALIDATION", utils::elapsed_ms(clock, validation_start), "validation_passed");
    logger::log_state_change("RECORDING", "idle", "starting", true);

    flow.move_flow(RecordingState::Starting, std::nullopt);
    // The dictations' cell may refuse the move; reading the flow back is the only sign of that,
    // and the check comes before any session begins.
    if (flow.flow() != RecordingState::Starting) return fw::err(StartErrc::CannotStart, kCannotStartError);
    // From here the flow is this dictation's; a failed start ends it again.
    const Session session = dictations.begin(held);
    // Declared after session, so it is destroyed first and its references stay valid; a failed
    // options load or a refused capture returns through it without moving the flow.
    struct EndUnlessStarted {
        Dictations& dictations;
        const Dictations::Lock& held;
        const Session& session;
        bool started = false;
        ~EndUnlessStarted() {
            if (!started) dictations.end(held, *session);
        }
    } ends{dictations, held, session};

    if (auto loaded = desktop.load_recording_options(); !loaded) return loaded;
    fw::log::debug(kTarget, "Using recording config: show_pill=true");

    const std::optional<std::string> device = desktop.chosen_microphone();

    const auto init_start = clock.now();
    const CaptureStart capture = desktop.start_capture(device, fast_timeout);
    switch (capture.kind) {
        // A refused capture returns its error as it is, with no toast and no move to Error.
        case CaptureStart::Kind::Refused: return fw::err(capture.error);
        case CaptureStart::Kind::Failed: return fail_recorder_start(flow, init_start, capture.error);
        case CaptureStart::Kind::EndedAtOnce: return fail_capture_over_at_once(flow, init_start);
        case CaptureStart::Kind::Running: break;
    }

    dictations.clear_cancel();
    flow.move_flow(RecordingState::Recording, std::nullopt);
    desktop.show_recording_pill();
    desktop.tell_pill("recording-started", fw::Json(nullptr));
    logger::log_operation_complete("RECORDING_START", utils::elapsed_ms(clock, started_at));
    logger::log_with_context(LogLevel::Debug, "Recording started successfully",
                             {{"mode", "in-memory"}, {"state", "recording"}});
    // Even when Escape cannot be parsed the capture runs on: the dictation is live.
    ends.started = true;
    // A first Escape press made before this start must not pair with a press in this dictation to
    // cancel it.
    flow.forget_first_escape();
    // Escape's status becomes the start's result, yet the dictation stays begun even when that
    // status is an error.
    return desktop.take_escape();
}

}  // namespace tavrin::dictation
