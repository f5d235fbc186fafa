#include "commands/recording_capture.hpp"

#include <system_error>
#include <utility>

#include "audio/capture_provider.hpp"
#include "audio/level_meter.hpp"
#include "commands/settings.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/panic.hpp"
#include "framework/pooled_thread.hpp"
#include "utils/elapsed.hpp"
#include "utils/logger.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::commands {
namespace {

namespace logger = utils::logger;
using logger::LogLevel;
using Kind = audio::RecordingOutcome::Kind;
using dictation::CaptureStart;
using dictation::CaptureStop;

constexpr const char* kTarget = kAudioCommandsTarget;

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
        // The name comes from the sound server: cut and escaped like every other device name.
        const std::string shown = fw::log::outside_text(name.value());
        fw::log::info(kTarget, "🎙️ Audio device available: {}", shown);
        logger::log_with_context(LogLevel::Info, "🎮 MICROPHONE", {{"device_name", shown}, {"status", "available"}});
    } else {
        fw::log::warn(kTarget, "⚠️  Could not get device name, but device is available");
        logger::log_with_context(LogLevel::Info, "🎮 MICROPHONE", {{"status", "available_unnamed"}});
    }
    return {};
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

}  // namespace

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

CaptureStart start_capture(const fw::AppHandle& app, audio::RecorderState& recorder,
                           const std::optional<std::string>& device, bool fast_timeout) {
    auto& clock = app.runtime().clock();
    const auto init_start = clock.now();
    auto locked = recorder.lock();
    if (!locked) return {CaptureStart::Kind::Refused, audio::kRecorderLockError + locked.error()};
    audio::AudioRecorder& audio_recorder = *locked.value();

    if (audio_recorder.is_recording()) {
        fw::log::warn(kTarget, "Already recording!");
        return {CaptureStart::Kind::Refused, audio::kAlreadyRecordingError};
    }

    const fw::Status device_check = check_default_input_device(app, device);

    logger::log_operation_start("RECORDING_START_INMEMORY");
    if (!device_check) return {CaptureStart::Kind::Failed, device_check.error()};
    if (auto started = audio_recorder.start_recording(device, fast_timeout); !started) {
        return {CaptureStart::Kind::Failed, started.error()};
    }

    auto levels = audio_recorder.take_level_receiver();
    if (audio_recorder.is_recording()) {
        logger::log_performance("RECORDER_INIT", utils::elapsed_ms(clock, init_start), "in-memory");
        fw::log::info(kTarget, "✅ Recording started successfully (in-memory)");
        if (levels) start_level_emitter(app, std::move(*levels));
        return {CaptureStart::Kind::Running, {}};
    }
    // The capture is over already (its device failed at once). Held, it would refuse every
    // later start with "Already recording", so it is taken out now.
    levels.reset();
    if (auto dropped = audio_recorder.stop_and_discard(); !dropped) {
        fw::log::debug(kTarget, "Dropped the capture that ended at its start: {}", dropped.error());
    }
    return {CaptureStart::Kind::EndedAtOnce, {}};
}

CaptureStop stop_capture(audio::RecorderState& recorder) {
    using Answer = CaptureStop::Answer;
    auto locked = recorder.lock();
    if (!locked) return {Answer::Unavailable, audio::kRecorderLockError + locked.error(), {}, {}};
    auto outcome = locked.value()->stop_recording();
    if (!outcome) {
        const bool held_nothing = outcome.code() == audio::RecorderErrc::NotRecording;
        return {held_nothing ? Answer::NotRecording : Answer::Failed, outcome.error(), {}, {}};
    }
    audio::RecordingOutcome& ended = outcome.value();
    switch (ended.kind) {
        case Kind::NoSpeech: return {Answer::NoSpeech, {}, {}, {}};
        case Kind::Empty: return {Answer::Empty, {}, {}, ended.stream_end.value_or("")};
        case Kind::SilenceStopped:
            return {Answer::SilenceStopped, {}, std::move(ended.mp3), ended.stream_end.value_or("")};
        case Kind::Stopped: return {Answer::Stopped, {}, std::move(ended.mp3), ended.stream_end.value_or("")};
    }
    return {Answer::Empty, {}, {}, {}};
}

// Also drops a capture that ended by itself and is still held: left in the recorder, it would
// refuse the next start with "Already recording".
fw::Result<std::optional<std::string>> discard_capture(audio::RecorderState& recorder) {
    auto locked = recorder.lock();
    if (!locked) return fw::err(audio::kRecorderLockError + locked.error());
    audio::AudioRecorder& audio_recorder = *locked.value();
    if (audio_recorder.is_recording()) {
        fw::log::info(kTarget, "Stopping recorder (in-memory, no file cleanup needed)");
        auto dropped = audio_recorder.stop_and_discard();
        if (!dropped) return dropped.failure();
        return std::optional<std::string>(dropped.value());
    }
    auto dropped = audio_recorder.stop_and_discard();
    if (dropped) {
        fw::log::info(kTarget, "Discarded a capture that had ended by itself: {}", dropped.value());
        return std::optional<std::string>(dropped.value());
    }
    if (dropped.code() != audio::RecorderErrc::NotRecording) {
        // Whatever went wrong with a capture that is over no longer matters to the user.
        fw::log::warn(kTarget, "Discarded a capture that had ended by itself with an error: {}", dropped.error());
    }
    return std::optional<std::string>();
}

fw::Result<bool> capture_running(audio::RecorderState& recorder) {
    auto locked = recorder.lock();
    if (!locked) return fw::err(audio::kRecorderLockError + locked.error());
    return locked.value()->is_recording();
}

}  // namespace tavrin::commands
