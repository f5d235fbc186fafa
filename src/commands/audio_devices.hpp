#pragma once
// The microphone queries of the dashboard and onboarding pages, asked of the capture library
// at each call (its list as it follows the desktop; the stored microphone choice not looked at).
#include <memory>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr const char* kNoDefaultInputDevice = "No default input device found";
// Application-wide, payload null: the input devices changed (the pages list them again).
inline constexpr const char* kAudioDevicesChangedEvent = "audio-devices-changed";

// The names of the capture's input devices in its order, duplicates kept; a device whose name
// cannot be read is left out, and a failed enumeration gives none. Never restarts the library:
// its list follows the desktop by itself.
std::vector<std::string> input_device_names_of(audio::AudioCapture& capture);

// The names of the input devices in the library's order, unsorted, duplicates kept; a device
// whose name cannot be read is left out, and a failed enumeration answers [].
fw::Result<fw::Json> get_audio_devices(fw::AppHandle& app);
// The name of the system's default input device.
fw::Result<fw::Json> get_current_audio_device(fw::AppHandle& app);

// Rebuilds the tray menu and tells the pages, on a task, whenever the capture library's devices
// changed (microphones plugged in or removed, the sound server gone or back).
void follow_input_devices(const fw::AppHandle& app);

}  // namespace tavrin::commands
