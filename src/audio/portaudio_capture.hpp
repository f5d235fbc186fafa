#pragma once
// The capture library of the real program: PortAudio on its default host API (WASAPI on
// Windows, ALSA on Linux, where ALSA's pulse plug-in reaches PulseAudio and PipeWire).
#include <memory>
#include <vector>

#include "audio/capture.hpp"

namespace tavrin::audio {

class PortAudioCapture final : public AudioCapture {
public:
    // PortAudio is initialised only while something uses it: each query, device or stream
    // holds a reference, and the last one to go terminates the library. A fresh
    // initialisation also picks up the devices plugged in meanwhile.
    fw::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
    std::shared_ptr<InputDevice> default_input_device() override;
};

}  // namespace tavrin::audio
