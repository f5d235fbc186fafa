#pragma once
// Choosing the microphone for later recordings: stored in the settings, announced to the pages.
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}  // namespace fw

namespace tavrin::commands {

// None stores no microphone, so the next capture uses the system default input device.
// A recording that is running is stopped and its audio dropped.
fw::Status set_audio_device(fw::AppHandle& app, std::optional<std::string> device_name);

}  // namespace tavrin::commands
