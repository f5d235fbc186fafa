#include "commands/audio_device.hpp"

#include <utility>

#include "commands/dictation_steps.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "state/app_state.hpp"
#include "commands/tray_refresh.hpp"
#include "utils/logger.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kSettingsCommandsTarget;
constexpr const char* kAudioDeviceChangedEvent = "audio-device-changed";

std::string choice_debug_form(const std::optional<std::string>& name) {
    return name ? "Some(" + utils::logger::debug_quoted(*name) + ")" : std::string("None");
}

}  // namespace

fw::Status set_audio_device(fw::AppHandle& app, std::optional<std::string> device_name) {
    const std::string choice = choice_debug_form(device_name);
    fw::log::info(kTarget, "Setting audio device to: {}", fw::log::outside_text(choice));

    // Held from the read to the save, so that a settings change saved meanwhile is not lost.
    SettingsWriteGuard guard(app);
    auto settings = get_settings(app);
    if (!settings) return settings.failure();

    // A recording on the old microphone ends without transcription, decided in its turn like
    // any other request of the dictation.
    auto decider = decider_of(app);
    if (!decider) return app.state<state::AppState>().failure();
    if (auto dropped = decider->change_microphone(); !dropped) return dropped;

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
