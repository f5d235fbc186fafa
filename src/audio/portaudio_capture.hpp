#pragma once
// The capture library of the real program: PortAudio on its default host API (WASAPI on
// Windows, ALSA on Linux, where ALSA's pulse plug-in reaches PulseAudio and PipeWire).
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/capture.hpp"

namespace tavrin::audio {

class PortAudioCapture final : public AudioCapture {
public:
    // PortAudio is initialised at the first use and kept for the process: a start of the
    // library takes a few hundred milliseconds. These read the devices it found then.
    fw::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
    std::shared_ptr<InputDevice> default_input_device() override;
    // Restarts PortAudio first, so that devices plugged in or removed meanwhile show, unless a
    // stream is open; devices listed before a restart answer that they are no longer available.
    fw::Result<std::vector<std::shared_ptr<InputDevice>>> refreshed_input_devices() override;

    // How often the library was started in this process.
    static std::uint64_t library_starts();
};

}  // namespace tavrin::audio
