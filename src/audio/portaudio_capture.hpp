#pragma once
// PortAudio on its default host API (WASAPI on Windows, ALSA on Linux): the program's input
// devices where no sound server answers (sound_server_capture.hpp), and the tests' real capture.
#include <chrono>
#include <cstdint>
#include <functional>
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
    // A process-wide upkeep restarts PortAudio when the kernel's sound cards changed, once no
    // capture holds it, and warms up the first stream after each start; devices listed before a
    // restart answer that they are no longer available.
    CaptureHold hold_for_capture() override;
    void refresh_input_devices_later() override;
    void on_input_devices_changed(std::function<void()> listener) override;

    // How often the library was started in this process.
    static std::uint64_t library_starts();
    // For tests and benchmarks: until the upkeep has nothing left to do.
    static bool wait_devices_settled(std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace tavrin::audio
