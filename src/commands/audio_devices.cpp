/*
 * Answers the pages' microphone queries by asking the capture object from capture_for at every
 * call. It also subscribes once to the capture's device-change callback. Each time that callback
 * fires, a task rebuilds the tray menu and sends an application-wide event so the pickers list the
 * devices again.
 */
#include "commands/audio_devices.hpp"

#include <memory>

#include "audio/capture_provider.hpp"
#include "commands/tray_refresh.hpp"
#include "framework/log.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::commands::audio";

}  // namespace

// A failed enumeration returns the empty vector rather than an error, and a device whose name()
// fails is skipped. For example, three devices with the second unreadable give two names, in the
// capture's order.
std::vector<std::string> input_device_names_of(audio::AudioCapture& capture) {
    std::vector<std::string> names;
    auto devices = capture.input_devices();
    if (!devices) return names;
    for (const auto& device : devices.value()) {
        if (auto name = device->name()) names.push_back(name.value());
    }
    return names;
}

fw::Result<fw::Json> get_audio_devices(fw::AppHandle& app) {
    fw::Json names = fw::Json::array();
    // The names are moved one by one into a JSON array, so duplicates and order survive unchanged.
    for (auto& name : input_device_names_of(*audio::capture_for(app))) names.push_back(std::move(name));
    return names;
}

fw::Result<fw::Json> get_current_audio_device(fw::AppHandle& app) {
    auto device = audio::capture_for(app)->default_input_device();
    // Having no default device and having a default device whose name cannot be read both give the
    // same kNoDefaultInputDevice error.
    if (!device) return fw::err(kNoDefaultInputDevice);
    auto name = device->name();
    if (!name) return fw::err(kNoDefaultInputDevice);
    return fw::Json(name.value());
}

void follow_input_devices(const fw::AppHandle& app) {
    // The capture may outlive the application (the process's PortAudio does): it holds no
    // handle that would keep the application alive.
    audio::capture_for(app)->on_input_devices_changed([weak = std::weak_ptr<fw::AppCore>(app.core())] {
        // The callback holds only a weak pointer, so once the application core is gone each later
        // device change does nothing.
        auto core = weak.lock();
        if (!core) return;
        fw::AppHandle(core).spawn("input_devices_changed", [weak] {
            // The weak pointer is locked again inside the task, because the application can end
            // between the spawn and the moment the task runs.
            auto alive = weak.lock();
            if (!alive) return;
            fw::AppHandle handle(alive);
            // A tray failure is only logged and does not stop the event below from being sent.
            if (auto rebuilt = rebuild_tray_menu(handle); !rebuilt) {
                fw::log::warn(kTarget, "Failed to refresh tray after input devices changed: {}", rebuilt.error());
            }
            // The pages' microphone pickers list them again.
            if (auto told = handle.emit(kAudioDevicesChangedEvent, nullptr); !told) {
                // A failed emit is logged at debug level only, since the next device change sends
                // the event again.
                fw::log::debug(kTarget, "Failed to emit {}: {}", kAudioDevicesChangedEvent, told.error());
            }
        });
    });
}

}  // namespace tavrin::commands
