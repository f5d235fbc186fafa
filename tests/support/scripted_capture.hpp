#pragma once
// A capture library that plays a script: named devices, blocks of samples in any of the three
// stream formats delivered on a thread paced by a clock (virtual time in tests), and the
// failures a real library can have (enumeration, stream build and start, a stream error
// mid-capture, a close that does not return). Like PortAudio it lists the devices it found at
// its last start: devices plugged in later show only after a restart, which costs time, and
// the first stream after a restart is deaf for a while unless a warm-up took that.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/device_upkeep.hpp"
#include "framework/clock.hpp"

namespace tavrin::audio {

struct ScriptedDevice {
    explicit ScriptedDevice(std::string device_name, InputConfig device_config = {1, 16000, SampleFormat::I16},
                            bool unreadable_name = false)
        : name(std::move(device_name)), config(device_config), name_fails(unreadable_name) {}

    std::string name;
    InputConfig config;
    // Reading the name fails (a device that went away while listed).
    bool name_fails = false;
    // Reading the default configuration fails with this text.
    std::optional<std::string> config_error;
    // Building a stream throws (a library that fails in a way it does not report).
    bool build_throws = false;
};

// One block as the stream delivers it; its length in time is its frames ÷ the stream's rate.
using ScriptedBlock = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

// What a stream was opened with.
struct OpenedStream {
    std::string device;
    StreamConfig config;
    SampleFormat format = SampleFormat::I16;
};

class ScriptedCapture final : public AudioCapture {
public:
    static constexpr const char* kDeviceGoneText = "The requested device is no longer available";

    explicit ScriptedCapture(std::shared_ptr<fw::Clock> clock);
    ~ScriptedCapture() override;
    ScriptedCapture(const ScriptedCapture&) = delete;
    ScriptedCapture& operator=(const ScriptedCapture&) = delete;

    // ---- AudioCapture
    fw::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
    std::shared_ptr<InputDevice> default_input_device() override;
    CaptureHold hold_for_capture() override;
    void refresh_input_devices_later() override;
    void on_input_devices_changed(std::function<void()> listener) override;

    // ---- script
    // The devices in enumeration order, and which of them is the default (none: no default).
    void set_devices(std::vector<ScriptedDevice> devices, std::optional<std::size_t> default_index);
    // The system's devices change; the library lists them only after its next restart.
    void change_system_devices(std::vector<ScriptedDevice> devices, std::optional<std::size_t> default_index);
    // As the library's device watch does when the system's devices changed.
    void announce_device_change();
    // What a restart costs on the clock, and how long the first stream after it hears nothing.
    void set_restart_cost(fw::Clock::duration restart, fw::Clock::duration first_stream_deaf);
    // The script is spoken from now on (clock time), whenever a stream starts: a stream that
    // starts late, or is deaf, misses the blocks that began before it listened.
    void speak_from_now();
    void fail_enumeration(std::string text);
    // Listing the devices hangs until release_enumeration (a library whose start takes long).
    void hang_enumeration();
    void release_enumeration();
    void fail_build(std::string text);
    void fail_start(std::string text);
    // The blocks every started stream delivers, in order; after the last one it stays silent.
    void set_script(std::vector<ScriptedBlock> blocks);
    // The same, shared: a test that plays one script many times builds it once.
    void set_script(std::shared_ptr<const std::vector<ScriptedBlock>> blocks);
    // The device of the running stream (none running: the default) is unplugged: the library
    // lists it no more, and each of its streams reports kDeviceGoneText at its next block and
    // then stays silent. set_devices plugs everything back.
    void unplug_streaming_device();
    // The stream ends: the error callback fires once, right after the block at this position
    // was delivered, and nothing follows.
    void stream_error_after(std::size_t block_index, std::string text);
    // Closing a stream hangs until release_close (a driver that does not let go).
    void hang_close();
    void release_close();
    // Whether a close has reached the hang (the closer holds whatever it held to close).
    bool wait_close_hanging(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // ---- observations (real-time waits are bounded)
    std::size_t streams_built() const;
    std::optional<OpenedStream> last_stream() const;
    // Blocks delivered by the current (or last) stream.
    std::size_t delivered() const;
    // A stream is started and not yet closed.
    bool wait_streaming(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Until `count` blocks were delivered; false when the stream closed or the script ended first.
    bool wait_delivered(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Until every stream built so far has been closed completely.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Blocks of spoken script that no stream heard (speak_from_now).
    std::size_t missed() const;
    std::size_t restarts() const;
    // Until the library has nothing left to restart or warm up.
    bool wait_devices_settled(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<DeviceUpkeep> upkeep_;
};

}  // namespace tavrin::audio
