#include "commands/audio_device.hpp"

#include <utility>

#include "audio/recorder.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/escape_cancel_key.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "commands/tray_refresh.hpp"
#include "utils/logger.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kSettingsCommandsTarget;
constexpr const char* kAudioDeviceChangedEvent = "audio-device-changed";

std::string choice_debug_form(const std::optional<std::string>& name) {
    return name ? "Some(" + utils::logger::debug_quoted(*name) + ")" : std::string("None");
}

// A recording on the old microphone ends without transcription. Answers whether one was
// running; fails only on a poisoned recorder lock.
fw::Result<bool> drop_running_recording(const fw::AppHandle& app, audio::RecorderState& recorder) {
    auto locked = recorder.lock();
    if (!locked) return fw::err(audio::kRecorderLockError + locked.error());
    // A capture that ended by itself reads as not running and waits for its stop.
    if (!locked.value()->is_recording()) return false;

    fw::log::info(kTarget, "Recording in progress, stopping it before changing microphone");
    state::transition_state(app, RecordingState::Stopping);
    if (auto stopped = locked.value()->stop_and_discard()) {
        fw::log::info(kTarget, "Recording stopped: {}", stopped.value());
        state::transition_state(app, RecordingState::Idle);
    } else {
        fw::log::warn(kTarget, "Failed to stop recording: {}", stopped.error());
        state::transition_state(app, RecordingState::Error, stopped.error());
    }
    return true;
}

}  // namespace

fw::Status set_audio_device(fw::AppHandle& app, std::optional<std::string> device_name) {
    const std::string choice = choice_debug_form(device_name);
    fw::log::info(kTarget, "Setting audio device to: {}", fw::log::outside_text(choice));

    // Held from the read to the save, so that a settings change saved meanwhile is not lost.
    SettingsWriteGuard guard(app);
    auto settings = get_settings(app);
    if (!settings) return settings.failure();

    auto app_state = app.state<state::AppState>();
    if (!app_state) return app_state.failure();
    auto recorder = app.state<audio::RecorderState>();
    if (!recorder) return recorder.failure();

    {
        // A dictation step like the start, the stop and the cancel: a start in progress finishes
        // first, so its flow, capture and Escape key are ended together.
        auto& dictations = *app_state.value()->dictations;
        auto held = dictations.lock();
        auto dropped = drop_running_recording(app, *recorder.value());
        if (!dropped) return dropped.failure();
        if (dropped.value()) {
            if (auto live = dictations.live(held)) dictations.end(held, *live);
            // The recording is over for the user as after any other stop: Escape goes back to the
            // other programs and the pill goes away.
            release_escape_after_stop(app, *app_state.value());
            if (auto pill = app.get_window("pill")) (void)pill->hide();
        }
    }

    settings.value().selected_microphone = std::move(device_name);
    if (auto saved = save_settings(app, settings.value(), guard); !saved) return saved;
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) return rebuilt;

    if (auto emitted = app.emit(kAudioDeviceChangedEvent, fw::Json(nullptr)); !emitted) {
        fw::log::warn(kTarget, "Failed to emit audio-device-changed event: {}", emitted.error());
    }
    announce_settings_changed(app);
    fw::log::info(kTarget, "Audio device successfully set to: {}", fw::log::outside_text(choice));
    return {};
}

}  // namespace tavrin::commands
