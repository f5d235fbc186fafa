#include "commands/audio.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "audio/capture_provider.hpp"
#include "audio/level_meter.hpp"
#include "commands/auth.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/escape_cancel_key.hpp"
#include "commands/settings.hpp"
#include "commands/transcription.hpp"
#include "dictation/cancel.hpp"
#include "state/emit.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/panic.hpp"
#include "framework/pooled_thread.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "commands/toast.hpp"
#include "utils/logger.hpp"
#include "utils/utc_timestamp.hpp"
#include "utils/elapsed.hpp"

namespace tavrin::commands {

const char* error_domain(StartRecordingErrc) { return "start_recording"; }

const char* error_name(StartRecordingErrc code) {
    switch (code) {
        case StartRecordingErrc::CannotStart: return "cannot start";
    }
    return "unknown";
}

namespace {

namespace logger = utils::logger;
using logger::LogLevel;
using Kind = audio::RecordingOutcome::Kind;

constexpr const char* kTarget = kAudioCommandsTarget;
constexpr const char* kPillLabel = "pill";

AuthTokens stored_credentials(const fw::AppHandle& app) {
    auto auth = app.try_state<AuthState>();
    return auth ? auth->read_credentials() : AuthTokens{};
}

void hide_pill(const fw::AppHandle& app) {
    if (auto pill = app.get_window(kPillLabel)) (void)pill->hide();
}

// ---- start

fw::Status refuse_without_credentials(fw::AppHandle& app, fw::Clock& clock, fw::Clock::time_point validation_start) {
    fw::log::warn(kTarget, "Voice features blocked - invalid credentials for desktop app");
    (void)app.notifications().show("Invalid Credentials", kInvalidCredentialsMessage);
    if (auto dashboard = app.get_window("dashboard")) {
        (void)dashboard->show();
        (void)dashboard->set_focus();
    }
    (void)emit_window_event_text(app, "dashboard", "ai-access-required", kInvalidCredentialsMessage);
    logger::log_operation_failed("RECORDING_START", kInvalidCredentialsError);
    logger::log_with_context(
        LogLevel::Debug, "Validation failed",
        {{"stage", "validation"}, {"validation_time_ms", std::to_string(utils::elapsed_ms(clock, validation_start))}});
    return fw::err(kInvalidCredentialsError);
}

std::optional<std::string> chosen_microphone(fw::AppHandle& app) {
    auto settings = get_settings(app);
    if (!settings) {
        fw::log::warn(kTarget, "Failed to get settings for microphone selection: {}. Using default.", settings.error());
        return std::nullopt;
    }
    if (const auto& name = settings.value().selected_microphone) {
        fw::log::info(kTarget, "Using selected microphone: {}", fw::log::outside_text(*name));
        return name;
    }
    fw::log::info(kTarget, "Using default microphone");
    return std::nullopt;
}

// A named microphone that is plugged in; the capture falls back to the default without it.
bool named_device_present(audio::AudioCapture& capture, const std::optional<std::string>& device) {
    if (!device) return false;
    auto devices = capture.input_devices();
    if (!devices) return false;
    for (const auto& present : devices.value()) {
        if (!present) continue;
        if (auto name = present->name(); name && name.value() == *device) return true;
    }
    return false;
}

// Logs what the default device is; a start goes on without one when the chosen microphone is
// there. With neither there is nothing to record: the capture's own error, before the flow
// shows a recording that cannot be.
fw::Status check_default_input_device(const fw::AppHandle& app, const std::optional<std::string>& chosen) {
    logger::log_operation_start("AUDIO_DEVICE_CHECK");
    logger::log_with_context(LogLevel::Debug, "Checking audio device", {{"stage", "pre_recording"}});
    auto& capture = *audio::capture_for(app);
    auto device = capture.default_input_device();
    if (!device) {
        logger::log_operation_failed("AUDIO_DEVICE", "No default input device found");
        logger::log_with_context(LogLevel::Debug, "Device detection failed",
                                 {{"component", "audio_device"}, {"stage", "device_detection"}});
        if (!named_device_present(capture, chosen)) return fw::err(audio::kNoInputDeviceError);
        return {};
    }
    if (auto name = device->name()) {
        fw::log::info(kTarget, "🎙️ Audio device available: {}", name.value());
        logger::log_with_context(LogLevel::Info, "🎮 MICROPHONE",
                                 {{"device_name", name.value()}, {"status", "available"}});
    } else {
        fw::log::warn(kTarget, "⚠️  Could not get device name, but device is available");
        logger::log_with_context(LogLevel::Info, "🎮 MICROPHONE", {{"status", "available_unnamed"}});
    }
    return {};
}

// The recorder could not start (text E): the flow shows the error and the toast says why.
fw::Error fail_recorder_start(const fw::AppHandle& app, fw::Clock& clock, fw::Clock::time_point init_start,
                               const std::string& error) {
    logger::log_operation_failed("RECORDER_START", error);
    logger::log_with_context(LogLevel::Debug, "Recorder start failed",
                             {{"init_time_ms", std::to_string(utils::elapsed_ms(clock, init_start))}});
    state::transition_state(app, RecordingState::Error, error);
    show_toast_with_message(app, "recording-error", recorder_start_toast_text(error), kRecordingErrorToastMs);
    return fw::err(error);
}

void start_level_emitter(const fw::AppHandle& app, audio::LevelReceiver receiver) {
    try {
        // Ends by itself when the capture closes the level channel.
        fw::PooledThread("audio-levels", [receiver = std::move(receiver), app]() mutable {
            try {
                audio::run_audio_level_emitter(std::move(receiver), app);
            } catch (...) {
                fw::report_panic(fw::panic_info_from_current_exception("audio level emitter"));
            }
        }).detach();
    } catch (const std::system_error& e) {
        fw::log::warn(kTarget, "Failed to start the audio level emitter: {}", e.what());
    }
}

void show_pill_for_recording(const fw::AppHandle& app, state::AppState& app_state) {
    auto pill = app.get_window(kPillLabel);
    if (!pill) return;
    (void)pill->show();
    if (auto manager = app_state.get_window_manager()) manager->set_pill_window(*pill);
}

struct StartedCapture {
    bool running = false;
    std::optional<audio::LevelReceiver> levels;
};

// Holds the recorder's mutex from the check of a running capture to the start of the new one,
// so that two starts cannot both begin a capture.
fw::Result<StartedCapture> start_capture(fw::AppHandle& app, audio::RecorderState& recorder,
                                         const std::optional<std::string>& device, bool fast_timeout,
                                         fw::Clock::time_point init_start) {
    auto& clock = app.runtime().clock();
    auto locked = recorder.lock();
    if (!locked) return fw::err(audio::kRecorderLockError + locked.error());
    audio::AudioRecorder& audio_recorder = *locked.value();

    if (audio_recorder.is_recording()) {
        fw::log::warn(kTarget, "Already recording!");
        return fw::err(audio::RecorderErrc::AlreadyRecording, audio::kAlreadyRecordingError);
    }

    const fw::Status device_check = check_default_input_device(app, device);

    logger::log_operation_start("RECORDING_START_INMEMORY");
    if (!device_check) return fail_recorder_start(app, clock, init_start, device_check.error());
    if (auto started = audio_recorder.start_recording(device, fast_timeout); !started) {
        return fail_recorder_start(app, clock, init_start, started.error());
    }

    StartedCapture capture;
    capture.running = audio_recorder.is_recording();
    capture.levels = audio_recorder.take_level_receiver();
    if (capture.running) {
        logger::log_performance("RECORDER_INIT", utils::elapsed_ms(clock, init_start), "in-memory");
        fw::log::info(kTarget, "✅ Recording started successfully (in-memory)");
        return capture;
    }
    // The capture is over already (its device failed at once). Held, it would refuse every
    // later start with "Already recording", so it is taken out now.
    capture.levels.reset();
    if (auto dropped = audio_recorder.stop_and_discard(); !dropped) {
        fw::log::debug(kTarget, "Dropped the capture that ended at its start: {}", dropped.error());
    }
    return capture;
}

// ---- stop

void end_at_idle(const fw::AppHandle& app) {
    state::transition_state(app, RecordingState::Idle);
    hide_pill(app);
}

// A stop that failed still ends the recording for the user: nothing else would move the flow
// on from Stopping, and Escape would stay taken from every other program.
fw::Result<std::string> fail_stop(const fw::AppHandle& app, state::AppState& app_state, const std::string& error) {
    release_escape_after_stop(app, app_state);
    state::transition_state(app, RecordingState::Error, error);
    hide_pill(app);
    return fw::err(error);
}

// What the recorder's stop leaves the command to do.
struct CaptureStop {
    enum class Next { NothingHeld, Failed, NoSpeech, Empty, Transcribe };
    Next next = Next::NothingHeld;
    std::string error;
    audio::Mp3Bytes mp3;
};

// Runs with the recorder's mutex held, which may block for the recorder's 5 s stop limit and
// the MP3 encoding.
CaptureStop stop_capture(const fw::AppHandle& app, audio::RecorderState& recorder) {
    using Next = CaptureStop::Next;
    auto locked = recorder.lock();
    if (!locked) return {Next::Failed, audio::kRecorderLockError + locked.error(), {}};
    auto outcome = locked.value()->stop_recording();
    if (!outcome) {
        const std::string& error = outcome.error();
        if (outcome.code() == audio::RecorderErrc::NotRecording) {
            fw::log::warn(kTarget, "stop_recording called but recorder has no pending data: {}", error);
            return {Next::NothingHeld, {}, {}};
        }
        return {Next::Failed, "Failed to stop recording: " + error, {}};
    }
    audio::RecordingOutcome& ended = outcome.value();
    switch (ended.kind) {
        case Kind::NoSpeech: fw::log::info(kTarget, audio::kNoSpeechCancelledLine); return {Next::NoSpeech, {}, {}};
        case Kind::Empty:
            fw::log::warn(kTarget, "Recording was empty - no audio captured");
            return {Next::Empty, {}, {}};
        case Kind::SilenceStopped:
            fw::log::info(kTarget, "Recording stopped due to silence: {} bytes", ended.mp3.size());
            show_toast(app, "recording-stopped-silence", kRecordingToastMs);
            return {Next::Transcribe, {}, std::move(ended.mp3)};
        case Kind::Stopped:
            fw::log::info(kTarget, "Recording stopped: {} bytes captured", ended.mp3.size());
            return {Next::Transcribe, {}, std::move(ended.mp3)};
    }
    return {Next::Empty, {}, {}};
}

// Under the dictation lock: the dictation is over once the flow is back at Idle.
void end_dictation(dictation::Dictations& dictations, const dictation::Dictations::Lock& held,
                   const dictation::Session& session) {
    if (session) dictations.end(held, *session);
}

fw::Result<std::string> hand_over_for_transcription(fw::AppHandle& app, state::AppState& app_state,
                                                    const dictation::Dictations::Lock& held,
                                                    dictation::Session session, audio::Mp3Bytes mp3) {
    const std::size_t size = mp3.size();
    if (size < kMinTranscribableMp3Bytes) {
        fw::log::warn(kTarget, "MP3 data too short - no audio samples");
        show_toast_with_message(app, "recording-too-short", "No audio captured", kRecordingToastMs);
        release_escape_after_stop(app, app_state);
        end_at_idle(app);
        end_dictation(*app_state.dictations, held, session);
        return std::string();
    }
    // Escape stays the cancel key until the transcription is over; only a first press made
    // while recording is forgotten.
    forget_first_escape(app_state);
    logger::log_with_context(LogLevel::Debug, "Proceeding to transcription",
                             {{"audio_size_bytes", std::to_string(size)}, {"stage", "pre_transcription"}});
    const std::size_t size_kb = size / 1024;
    fw::log::info(kTarget, "🤖 Using Groq Whisper for transcription ({} KB MP3 audio)", size_kb);

    auto launcher = app.try_state<TranscriptionLauncher>();
    auto run = launcher && launcher->run ? launcher->run : &transcription_task;
    // A capture that ran without a dictation of its own (none is live) gets one now.
    if (!session) session = app_state.dictations->begin(held);
    fw::TaskHandle task = app.spawn("transcription_task", [app, run, session, mp3 = std::move(mp3), size_kb]() mutable {
        run(app, session, std::move(mp3), size_kb);
    });
    session->own(task);
    app_state.dictations->keep_transcription(std::move(task));
    return std::string();
}

// ---- cancel

// Drops the running capture, and also one that ended by itself and is still held: left in the
// recorder, it would refuse the next start with "Already recording".
fw::Status discard_capture(audio::RecorderState& recorder) {
    auto locked = recorder.lock();
    if (!locked) return fw::err(audio::kRecorderLockError + locked.error());
    audio::AudioRecorder& audio_recorder = *locked.value();
    if (audio_recorder.is_recording()) {
        fw::log::info(kTarget, "Stopping recorder (in-memory, no file cleanup needed)");
        auto dropped = audio_recorder.stop_and_discard();
        if (!dropped) return dropped.failure();
        return {};
    }
    auto dropped = audio_recorder.stop_and_discard();
    if (dropped) {
        fw::log::info(kTarget, "Discarded a capture that had ended by itself: {}", dropped.value());
    } else if (dropped.code() != audio::RecorderErrc::NotRecording) {
        // Whatever went wrong with a capture that is over no longer matters to the user.
        fw::log::warn(kTarget, "Discarded a capture that had ended by itself with an error: {}", dropped.error());
    }
    return {};
}

}  // namespace

fw::Result<state::RecordingConfig> load_recording_config(const RecordingConfigSource& source) {
    const auto now = source.clock.now();
    std::optional<state::RecordingConfig> cached;
    bool stale = false;
    source.cache.read([&](const std::optional<state::CachedRecordingConfig>& entry) {
        if (!entry) return;
        const auto age = now - entry->created_at;
        if (std::chrono::duration_cast<std::chrono::seconds>(age) < kRecordingConfigMaxAge) {
            fw::log::debug(kTarget, "Using cached recording config (age: {:.3f}s)",
                           std::chrono::duration<double>(age).count());
            cached = entry->config;
        } else {
            stale = true;
        }
    });
    if (cached) return *cached;
    if (stale) fw::log::debug(kTarget, "Recording config cache is stale, will reload");

    if (auto opened = source.open_settings(); !opened) {
        fw::log::error(kTarget, "Failed to load recording config: {}", opened.error());
        return fw::err("Configuration error: " + opened.error());
    }
    const state::CachedRecordingConfig entry{state::RecordingConfig{true}, source.clock.now()};
    source.cache.write([&](std::optional<state::CachedRecordingConfig>& cell) { cell = entry; });
    fw::log::debug(kTarget, "Recording config cached successfully");
    return entry.config;
}

const char* recorder_start_toast_text(const std::string& error) {
    const auto has = [&error](const char* part) { return error.find(part) != std::string::npos; };
    if (has("permission") || has("access")) return "Microphone permission denied";
    if (has("device") || has("not found")) return "No microphone found";
    if (has("in use") || has("busy")) return "Microphone busy";
    return "Recording failed";
}

namespace {

// The start with the dictation lock held: a stop or a cancel asked for meanwhile waits until
// the capture and Escape are both taken.
fw::Status start_under_lock(fw::AppHandle& app, state::AppState& app_state, const dictation::Dictations::Lock& held,
                            audio::RecorderState& recorder, bool fast_timeout) {
    auto& clock = app.runtime().clock();
    const auto started_at = clock.now();
    logger::log_operation_start("RECORDING_START");
    logger::log_with_context(LogLevel::Debug, "Recording command started",
                             {{"command", "start_recording"}, {"timestamp", utils::utc_now_rfc3339()}});
    auto& dictations = *app_state.dictations;

    if (state::get_recording_state(app_state) == RecordingState::Error) {
        state::transition_state(app, RecordingState::Idle, "recover");
    }

    const auto validation_start = clock.now();
    if (!stored_credentials(app).is_complete()) return refuse_without_credentials(app, clock, validation_start);
    logger::log_performance("RECORDING_VALIDATION", utils::elapsed_ms(clock, validation_start), "validation_passed");
    logger::log_state_change("RECORDING", "idle", "starting", true);

    state::transition_state(app, RecordingState::Starting);
    if (state::get_recording_state(app_state) != RecordingState::Starting)
        return fw::err(StartRecordingErrc::CannotStart, kCannotStartError);
    // From here the flow is this dictation's; a failed start ends it again.
    const dictation::Session session = dictations.begin(held);
    struct EndUnlessStarted {
        dictation::Dictations& dictations;
        const dictation::Dictations::Lock& held;
        const dictation::Session& session;
        bool started = false;
        ~EndUnlessStarted() {
            if (!started) dictations.end(held, *session);
        }
    } ends{dictations, held, session};

    const RecordingConfigSource config_source{clock, *app_state.recording_config_cache, [&app]() -> fw::Status {
                                                  auto store = open_settings_store(app);
                                                  if (!store) return store.failure();
                                                  return {};
                                              }};
    auto config = load_recording_config(config_source);
    if (!config) return config.failure();
    fw::log::debug(kTarget, "Using recording config: show_pill={}", config.value().show_pill);

    const std::optional<std::string> device = chosen_microphone(app);

    const auto init_start = clock.now();
    auto capture = start_capture(app, recorder, device, fast_timeout, init_start);
    if (!capture) return capture.failure();
    if (!capture.value().running) {
        logger::log_operation_failed("RECORDER_INIT", "Recording failed to start after initialization");
        logger::log_with_context(LogLevel::Debug, "Recorder initialization failed",
                                 {{"init_time_ms", std::to_string(utils::elapsed_ms(clock, init_start))}});
        state::transition_state(app, RecordingState::Error, "Microphone initialization failed");
        show_toast_with_message(app, "recording-error", "Microphone access failed", kRecordingErrorToastMs);
        return fw::err("Failed to start recording");
    }

    if (capture.value().levels) start_level_emitter(app, std::move(*capture.value().levels));
    dictations.clear_cancel();
    state::transition_state(app, RecordingState::Recording);
    if (config.value().show_pill) show_pill_for_recording(app, app_state);
    (void)emit_window_event_empty(app, kPillLabel, "recording-started");
    logger::log_operation_complete("RECORDING_START", utils::elapsed_ms(clock, started_at));
    logger::log_with_context(LogLevel::Debug, "Recording started successfully",
                             {{"mode", "in-memory"}, {"state", "recording"}});
    // Even when Escape cannot be parsed the capture runs on: the dictation is live.
    ends.started = true;
    return register_escape_cancel_key(app, app_state);
}

void log_stop_begins() {
    logger::log_operation_start("RECORDING_STOP");
    logger::log_with_context(LogLevel::Debug, "Stop recording command",
                             {{"command", "stop_recording"}, {"timestamp", utils::utc_now_rfc3339()}});
    logger::log_state_change("RECORDING", "recording", "stopping", true);
}

fw::Result<std::string> stop_under_lock(fw::AppHandle& app, state::AppState& app_state,
                                        const dictation::Dictations::Lock& held, audio::RecorderState& recorder) {
    auto& dictations = *app_state.dictations;
    // The dictation being stopped, if one is live.
    const dictation::Session session = dictations.live(held);
    const RecordingState flow_before = state::get_recording_state(app_state);
    // A stop that came first has handed this dictation to its transcription: the flow, Escape
    // and the pill are the transcription's until it ends.
    if (session && in_transcription(flow_before)) {
        fw::log::info(kTarget, "Stop ignored: the recording is already being transcribed");
        return std::string();
    }

    // A refused change (a stop from Idle or Transcribing) does not stop the stop.
    state::transition_state(app, RecordingState::Stopping);
    fw::log::info(kTarget, "🛑 Stopping recording...");

    CaptureStop stopped = stop_capture(app, recorder);
    switch (stopped.next) {
        case CaptureStop::Next::NothingHeld:
            release_escape_after_stop(app, app_state);
            end_at_idle(app);
            // A dictation whose capture was taken elsewhere is over.
            end_dictation(dictations, held, session);
            return std::string();
        case CaptureStop::Next::Failed:
            end_dictation(dictations, held, session);
            return fail_stop(app, app_state, stopped.error);
        case CaptureStop::Next::NoSpeech:
            show_toast_with_message(app, "recording-no-speech", "No speech detected", kRecordingToastMs);
            release_escape_after_stop(app, app_state);
            end_at_idle(app);
            end_dictation(dictations, held, session);
            return std::string();
        case CaptureStop::Next::Empty:
            show_toast_with_message(app, "recording-too-short", "No audio captured", kRecordingToastMs);
            release_escape_after_stop(app, app_state);
            end_at_idle(app);
            end_dictation(dictations, held, session);
            return std::string();
        case CaptureStop::Next::Transcribe: break;
    }

    if (dictations.cancel_raised()) {
        fw::log::info(kTarget, "Recording was cancelled, skipping transcription");
        release_escape_after_stop(app, app_state);
        end_at_idle(app);
        end_dictation(dictations, held, session);
        return std::string();
    }
    return hand_over_for_transcription(app, app_state, held, session, std::move(stopped.mp3));
}

}  // namespace

fw::Status start_recording(fw::AppHandle& app, audio::RecorderState& recorder, bool fast_timeout) {
    return start_recording(app, recorder, fast_timeout, nullptr).started;
}

StartThenStop start_recording(fw::AppHandle& app, audio::RecorderState& recorder, bool fast_timeout,
                              const AfterStart& after) {
    StartThenStop outcome;
    auto found = app.state<state::AppState>();
    if (!found) {
        outcome.started = found.failure();
        if (after) (void)after(outcome.started);
        return outcome;
    }
    auto& app_state = *found.value();
    auto held = app_state.dictations->lock();
    outcome.started = start_under_lock(app, app_state, held, recorder, fast_timeout);
    // The stop runs under the same hold: no start can come between the two.
    if (after && after(outcome.started)) {
        log_stop_begins();
        outcome.stopped = stop_under_lock(app, app_state, held, recorder);
    }
    return outcome;
}

fw::Status start_recording(fw::AppHandle& app, bool fast_timeout) {
    auto recorder = app.state<audio::RecorderState>();
    if (!recorder) return recorder.failure();
    auto dictations = dictations_of(app);
    // In flight like a hotkey's start, so a toggle press or a push-to-talk release meanwhile
    // stops this recording once it runs, as it would its own.
    const bool claimed = dictations && dictations->claim_start();
    const auto after = [&](const fw::Status& started) {
        if (!claimed || !dictations->finish_start()) return false;
        // Refused because another start came first: the stop is meant for the recording that start runs.
        if (!started && started.code() != StartRecordingErrc::CannotStart) return false;
        fw::log::info(kTarget, "Stopping recording asked for during the start");
        return true;
    };
    auto outcome = start_recording(app, *recorder.value(), fast_timeout, after);
    if (outcome.stopped && !outcome.stopped->ok()) {
        fw::log::error(kTarget, "Failed to stop recording asked for during the start: {}", outcome.stopped->error());
    }
    return outcome.started;
}

fw::Result<std::string> stop_recording(fw::AppHandle& app, audio::RecorderState& recorder) {
    log_stop_begins();
    auto found = app.state<state::AppState>();
    if (!found) return found.failure();
    auto& app_state = *found.value();
    auto held = app_state.dictations->lock();
    return stop_under_lock(app, app_state, held, recorder);
}

fw::Result<std::string> stop_recording(fw::AppHandle& app) {
    auto recorder = app.state<audio::RecorderState>();
    if (!recorder) return recorder.failure();
    return stop_recording(app, *recorder.value());
}

void end_recording_for_exit(fw::AppHandle& app) {
    auto found = app.try_state<state::AppState>();
    auto recorder = app.try_state<audio::RecorderState>();
    if (!found || !recorder) return;
    auto& dictations = *found->dictations;
    auto held = dictations.lock();
    dictations.close(held);
    auto locked = recorder->lock();
    // Poisoned: a capture thread that failed has ended already.
    if (!locked) return;
    auto dropped = locked.value()->stop_and_discard();
    if (dropped) {
        fw::log::info(kTarget, "Recording ended for exit: {}", dropped.value());
        release_escape_after_cancel(app, *found);
    }
}

fw::Status cancel_recording(fw::AppHandle& app) {
    fw::log::info(kTarget, "=== CANCEL RECORDING CALLED ===");
    auto found = app.state<state::AppState>();
    if (!found) return found.failure();
    const std::shared_ptr<state::AppState> app_state = found.value();
    const dictation::CancelSide side{[app_state] { app_state->dictations->raise_cancel(); },
                                     [app_state] { return app_state->dictations->take_transcription(); },
                                     [app]() -> fw::Status {
                                         auto recorder = app.state<audio::RecorderState>();
                                         if (!recorder) return recorder.failure();
                                         return discard_capture(*recorder.value());
                                     },
                                     [app, app_state] { release_escape_after_cancel(app, *app_state); }};
    return dictation::cancel_dictation(dictation::DictationFlow(app_state->dictations, desktop_of(app)), side);
}

}  // namespace tavrin::commands
