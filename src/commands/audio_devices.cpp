#include "commands/audio_devices.hpp"

#include "audio/capture_provider.hpp"

namespace tavrin::commands {

std::vector<std::string> input_device_names_of(audio::AudioCapture& capture, bool refreshed) {
    std::vector<std::string> names;
    auto devices = refreshed ? capture.refreshed_input_devices() : capture.input_devices();
    if (!devices) return names;
    for (const auto& device : devices.value()) {
        if (auto name = device->name()) names.push_back(name.value());
    }
    return names;
}

fw::Result<fw::Json> get_audio_devices(fw::AppHandle& app) {
    fw::Json names = fw::Json::array();
    for (auto& name : input_device_names_of(*audio::capture_for(app), true)) names.push_back(std::move(name));
    return names;
}

fw::Result<fw::Json> get_current_audio_device(fw::AppHandle& app) {
    auto device = audio::capture_for(app)->default_input_device();
    if (!device) return fw::err(kNoDefaultInputDevice);
    auto name = device->name();
    if (!name) return fw::err(kNoDefaultInputDevice);
    return fw::Json(name.value());
}

}  // namespace tavrin::commands
