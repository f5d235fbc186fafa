#pragma once
// What the recorder needs of an audio-capture library: the input devices in the library's
// order, the default input device, a device's default input configuration, and input streams
// that hand interleaved blocks to a data callback on the library's own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "framework/result.hpp"

namespace tavrin::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32" …: the names the capture log lines use.
constexpr const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "Unknown";
}

// A device's default input configuration.
struct InputConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;
};

// What a stream is opened with; the buffer size is left to the platform.
struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
};

// One block of interleaved samples in the stream's sample format.
using InputBlock = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

// Called one block at a time, never concurrently with itself, and never after close.
using DataCallback = std::function<void(const InputBlock& block)>;
// The running stream ended by itself (the device or the sound server went away), in the
// library's words; no block follows.
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
public:
    // Destroying a stream closes it.
    virtual ~InputStream() = default;
    virtual fw::Status start() = 0;
    // Ends the callbacks: none runs once this returns. Closing twice is harmless.
    virtual void close() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual fw::Result<std::string> name() const = 0;
    virtual fw::Result<InputConfig> default_input_config() const = 0;
    // Formats other than I16, U16 and F32 are refused.
    virtual fw::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                        DataCallback on_data,
                                                                        ErrorCallback on_error) const = 0;
};

// Held by a capture from the choice of its device until its stream is closed: the library is
// not restarted meanwhile (a restart invalidates every device and stream).
using CaptureHold = std::shared_ptr<void>;

// The library's default host.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Input devices in the library's order, as the library last found them. A library that
    // follows the desktop's device changes by itself keeps this current; it never restarts here.
    virtual fw::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
    // The system's default input device, or null.
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;

    // Taken by a capture for as long as it uses the library.
    virtual CaptureHold hold_for_capture() { return {}; }
    // Asks for the device list to be read afresh off the capture path: once nothing records,
    // and only where the devices may have changed. Returns at once.
    virtual void refresh_input_devices_later() {}
    // Called on the library's own thread after its device list was read afresh.
    virtual void on_input_devices_changed(std::function<void()> listener) { (void)listener; }
};

}  // namespace tavrin::audio
