#include "audio/portaudio_capture.hpp"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/device_upkeep.hpp"
#include "audio/sound_card_watch.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "framework/pooled_thread.hpp"
#include "framework/startup_timeline.hpp"
#include "utils/elapsed.hpp"

#if defined(TAVRIN_WITH_ALSA)
#include <alsa/asoundlib.h>
#endif
#if defined(TAVRIN_WITH_JACK)
#include <jack/jack.h>
#endif

namespace tavrin::audio {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::audio::portaudio";

// PortAudio reports no default stream format; 16-bit is what the recorder keeps, and every
// host API offers it (converting where the device runs another format).
constexpr SampleFormat kDefaultFormat = SampleFormat::I16;
// ALSA's "default" and "pulse" devices claim 32 or more channels; a voice needs one or two.
constexpr int kMaxChannels = 2;

std::string pa_error_text(PaError error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && host->errorText[0] != '\0') text += std::string(": ") + host->errorText;
    }
    return text;
}

#if defined(TAVRIN_WITH_ALSA)
// ALSA writes its probing complaints (cards that are absent, plug-ins it cannot load) to
// standard error; they belong in the debug log.
void alsa_error_to_log(const char* file, int line, const char* function, int error, const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fw::log::debug(kTarget, "ALSA {}:{} {}: {} ({})", file ? file : "?", line, function ? function : "?", message,
                   error);
}
#endif

#if defined(TAVRIN_WITH_JACK)
// The JACK host probes for a server at every initialisation and, without one, libjack prints
// a dozen connection errors on standard error; they belong in the debug log.
void jack_message_to_log(const char* message) { fw::log::debug(kTarget, "JACK: {}", message ? message : ""); }
#endif

DeviceUpkeep& portaudio_upkeep();

// PortAudio, initialised once and kept: a start of the library costs a few hundred
// milliseconds (every host API probes its devices), far too long for the press of a hotkey.
// It is started again only to read a fresh device list, by the device upkeep while no stream is
// open, since a restart invalidates every device index and stream.
class Library {
public:
    static Library& instance() {
        // Never destroyed: capture threads that outlive main may still close their streams.
        static Library* library = new Library();
        return *library;
    }

    // Shared while PortAudio is used, exclusive while it is restarted.
    struct Use {
        std::shared_lock<std::shared_mutex> lock;
        std::uint64_t generation = 0;
    };

    fw::Result<Use> use() {
        {
            std::shared_lock lock(mutex_);
            if (initialised_) return Use{std::move(lock), generation_};
        }
        std::unique_lock lock(mutex_);
        if (!initialised_) {
            if (auto started = start_locked(); !started) return started.failure();
        }
        lock.unlock();
        return use();
    }

    // A fresh device list; refused while a stream is open.
    fw::Status restart() {
        std::unique_lock lock(mutex_);
        if (open_streams_ > 0) return fw::err("an input stream is open");
        if (initialised_) {
            Pa_Terminate();
            initialised_ = false;
        }
        return start_locked();
    }

    // The kernel's capture devices differ from those PortAudio found at its start.
    bool cards_changed() {
        std::shared_lock lock(mutex_);
        return !initialised_ || capture_device_nodes() != cards_at_start_;
    }

    void stream_opened() { ++open_streams_; }
    void stream_closed() { --open_streams_; }
    std::uint64_t starts() const { return starts_; }

private:
    Library() = default;

    fw::Status start_locked() {
#if defined(TAVRIN_WITH_ALSA)
        snd_lib_error_set_handler(&alsa_error_to_log);
#endif
#if defined(TAVRIN_WITH_JACK)
        jack_set_error_function(&jack_message_to_log);
        jack_set_info_function(&jack_message_to_log);
#endif
        const auto began = std::chrono::steady_clock::now();
        const PaError error = Pa_Initialize();
        if (error != paNoError) return fw::err(pa_error_text(error));
        initialised_ = true;
        cards_at_start_ = capture_device_nodes();
        ++generation_;
        // The first stream after a start hears nothing for up to two seconds; a stream of the
        // upkeep's takes that wait instead of the next recording.
        if (++starts_ == 1) {
            portaudio_upkeep().request_warm_up();
            fw::startup::mark("audio library started");
        }
        fw::log::info(kTarget, "PortAudio started in {} ms", utils::elapsed_ms(began));
        return {};
    }

    std::shared_mutex mutex_;
    bool initialised_ = false;
    std::set<std::string> cards_at_start_;
    std::uint64_t generation_ = 0;
    std::atomic<int> open_streams_{0};
    std::atomic<std::uint64_t> starts_{0};
};

constexpr const char* kDeviceGone = "The requested device is no longer available";
// The device buffer asked for, in seconds: latency does not matter to a dictation, lost samples do.
constexpr double kBufferTime = 0.2;

PaSampleFormat pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return paInt16;
        case SampleFormat::F32: return paFloat32;
        default: return 0;
    }
}

// Read on a thread of our own through PortAudio's blocking interface rather than from its
// callback thread: on ALSA's pulse plug-in (the usual way to PulseAudio and PipeWire) that thread
// polls without ever sleeping and keeps most of a core busy for as long as a recording lasts.
// The reader takes what has arrived and naps while nothing has; the device's buffer (kBufferTime)
// holds many naps' worth, so a late wake-up loses nothing.
class PortAudioStream final : public InputStream {
public:
    struct Reading {
        DataCallback on_data;
        ErrorCallback on_error;
        SampleFormat format;
        int channels;
        std::size_t buffer_frames;
    };

    // The stream counts as open from here until close, which keeps PortAudio from a restart.
    PortAudioStream(PaStream* stream, Reading reading) : stream_(stream), reading_(std::move(reading)) {}
    ~PortAudioStream() override { close(); }

    fw::Status start() override {
        if (!stream_) return fw::err(Pa_GetErrorText(paBadStreamPtr));
        if (reader_.joinable()) return {};
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError) return fw::err(pa_error_text(error));
        try {
            reader_ = fw::PooledThread(kReaderThreadName, [this] { read_until_closed(); });
        } catch (const std::system_error& e) {
            Pa_AbortStream(stream_);
            return fw::err(std::string("Failed to start the audio reader: ") + e.what());
        }
        return {};
    }

    void close() override {
        if (!stream_) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        woken_.notify_all();
        // The reader is the only other user of the stream: it ends before the stream goes.
        if (reader_.joinable()) reader_.join();
        if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        Library::instance().stream_closed();
        // No callback runs once the reader has ended: what they hold can go now.
        reading_.on_data = nullptr;
        reading_.on_error = nullptr;
    }

private:
    static constexpr const char* kReaderThreadName = "audio-reader";
    static constexpr auto kNap = std::chrono::milliseconds(10);
    static constexpr const char* kEndedText =
        "The audio stream ended unexpectedly (the device may have been disconnected)";

    // Whether close was asked for during the nap.
    bool nap() {
        std::unique_lock lock(mutex_);
        return woken_.wait_for(lock, kNap, [this] { return closing_; });
    }

    void read_until_closed() {
        const std::size_t channels = static_cast<std::size_t>(reading_.channels);
        const bool pcm = reading_.format == SampleFormat::I16;
        std::vector<std::int16_t> pcm_samples(pcm ? reading_.buffer_frames * channels : 0);
        std::vector<float> float_samples(pcm ? 0 : reading_.buffer_frames * channels);
        void* target = pcm ? static_cast<void*>(pcm_samples.data()) : static_cast<void*>(float_samples.data());
        bool closing = false;
        while (true) {
            if (!closing) {
                std::lock_guard lock(mutex_);
                closing = closing_;
            }
            const signed long available = Pa_GetStreamReadAvailable(stream_);
            if (available < 0 || Pa_IsStreamActive(stream_) != 1) {
                if (closing) return;
                // The stream stopped without being closed: the device went away or the host gave up.
                report_error(available < 0
                                 ? std::string(kEndedText) + ": " + pa_error_text(static_cast<PaError>(available))
                                 : std::string(kEndedText));
                return;
            }
            // A close takes what the device had heard until then: the last words are not dropped.
            if (available == 0) {
                if (closing) return;
                closing = nap();
                continue;
            }
            const unsigned long frames =
                std::min(static_cast<unsigned long>(available), static_cast<unsigned long>(reading_.buffer_frames));
            const PaError read = Pa_ReadStream(stream_, target, frames);
            // An overflow still hands over what was read; it only says some came too late.
            if (read != paNoError && read != paInputOverflowed) {
                report_error(std::string(kEndedText) + ": " + pa_error_text(read));
                return;
            }
            const std::size_t count = static_cast<std::size_t>(frames) * channels;
            deliver(pcm ? InputBlock(std::span<const std::int16_t>(pcm_samples.data(), count))
                        : InputBlock(std::span<const float>(float_samples.data(), count)));
        }
    }

    void deliver(const InputBlock& block) {
        try {
            reading_.on_data(block);
        } catch (...) {
            fw::report_panic(fw::panic_info_from_current_exception("audio callback"));
        }
    }

    void report_error(const std::string& text) {
        try {
            reading_.on_error(text);
        } catch (...) {
            fw::report_panic(fw::panic_info_from_current_exception("audio callback"));
        }
    }

    PaStream* stream_;
    Reading reading_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool closing_ = false;
    fw::PooledThread reader_;
};

class PortAudioDevice final : public InputDevice {
public:
    PortAudioDevice(std::uint64_t generation, PaDeviceIndex index) : generation_(generation), index_(index) {}

    fw::Result<std::string> name() const override {
        auto use = current();
        if (!use) return use.failure();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info || !info->name) return fw::err(Pa_GetErrorText(paInvalidDevice));
        return std::string(info->name);
    }

    fw::Result<InputConfig> default_input_config() const override {
        auto use = current();
        if (!use) return use.failure();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return fw::err(Pa_GetErrorText(paInvalidDevice));
        if (info->maxInputChannels <= 0) return fw::err(Pa_GetErrorText(paInvalidChannelCount));
        if (!(info->defaultSampleRate > 0)) return fw::err(Pa_GetErrorText(paInvalidSampleRate));
        InputConfig config;
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, kMaxChannels));
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        config.format = kDefaultFormat;
        return config;
    }

    fw::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                DataCallback on_data,
                                                                ErrorCallback on_error) const override {
        const PaSampleFormat sample_format = pa_format(format);
        if (sample_format == 0) return fw::err(Pa_GetErrorText(paSampleFormatNotSupported));
        auto use = current();
        if (!use) return use.failure();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return fw::err(Pa_GetErrorText(paInvalidDevice));

        PaStreamParameters input{};
        input.device = index_;
        input.channelCount = config.channels;
        input.sampleFormat = sample_format;
        input.suggestedLatency = std::max(info->defaultHighInputLatency, kBufferTime);
        input.hostApiSpecificStreamInfo = nullptr;

        PortAudioStream::Reading reading{std::move(on_data), std::move(on_error), format, config.channels,
                                         static_cast<std::size_t>(std::lround(config.sample_rate * kBufferTime))};
        PaStream* stream = nullptr;
        const PaError error = Pa_OpenStream(&stream, &input, nullptr, static_cast<double>(config.sample_rate),
                                            paFramesPerBufferUnspecified, paDitherOff, nullptr, nullptr);
        if (error != paNoError) return fw::err(pa_error_text(error));
        Library::instance().stream_opened();
        return std::unique_ptr<InputStream>(std::make_unique<PortAudioStream>(stream, std::move(reading)));
    }

private:
    // PortAudio as it was when this device was listed; a restart since makes the index stale.
    fw::Result<Library::Use> current() const {
        auto use = Library::instance().use();
        if (!use) return use.failure();
        if (use.value().generation != generation_) return fw::err(kDeviceGone);
        return use;
    }

    std::uint64_t generation_;
    PaDeviceIndex index_;
};

fw::Result<std::vector<std::shared_ptr<InputDevice>>> list_input_devices() {
    auto use = Library::instance().use();
    if (!use) return use.failure();
    const PaHostApiIndex host = Pa_GetDefaultHostApi();
    if (host < 0) return fw::err(pa_error_text(host));
    const PaHostApiInfo* host_info = Pa_GetHostApiInfo(host);
    if (!host_info) return fw::err(Pa_GetErrorText(paInvalidHostApi));

    std::vector<std::shared_ptr<InputDevice>> devices;
    for (int i = 0; i < host_info->deviceCount; ++i) {
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host, i);
        if (index < 0) continue;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info || info->maxInputChannels <= 0) continue;
        devices.push_back(std::make_shared<PortAudioDevice>(use.value().generation, index));
    }
    return devices;
}

std::shared_ptr<InputDevice> default_device() {
    auto use = Library::instance().use();
    if (!use) {
        fw::log::debug(kTarget, "PortAudio could not be initialised: {}", use.error());
        return nullptr;
    }
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice || index < 0) return nullptr;
    return std::make_shared<PortAudioDevice>(use.value().generation, index);
}

// How long a warm-up waits for its first block: the first stream after a start has been seen
// to take up to two seconds.
constexpr auto kWarmUpLimit = std::chrono::seconds(5);

void warm_up() {
    auto device = default_device();
    if (!device) return;
    auto config = device->default_input_config();
    if (!config) return;
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto heard = std::make_shared<Heard>();
    const auto note = [heard] {
        {
            std::lock_guard lock(heard->mutex);
            heard->done = true;
        }
        heard->changed.notify_all();
    };
    const auto began = std::chrono::steady_clock::now();
    auto stream = device->build_input_stream(
        {config.value().channels, config.value().sample_rate}, config.value().format,
        [note](const InputBlock&) { note(); }, [note](const std::string&) { note(); });
    if (!stream || !stream.value()->start()) return;
    bool flowed = false;
    {
        std::unique_lock lock(heard->mutex);
        flowed = heard->changed.wait_for(lock, kWarmUpLimit, [&] { return heard->done; });
    }
    stream.value()->close();
    fw::log::debug(kTarget, "Input warmed up in {} ms{}", utils::elapsed_ms(began), flowed ? "" : " (no audio came)");
}

DeviceUpkeep& portaudio_upkeep() {
    // Never destroyed, like the library it keeps.
    static DeviceUpkeep* upkeep = new DeviceUpkeep(DeviceUpkeep::Library{
        [] { return Library::instance().cards_changed(); }, [] { return Library::instance().restart(); },
        &warm_up});
    // Sound cards that come and go ask for a fresh list; the watch starts with the upkeep.
    static SoundCardWatch* watch = new SoundCardWatch([] { upkeep->request_refresh(); });
    (void)watch;
    return *upkeep;
}

}  // namespace

fw::Result<std::vector<std::shared_ptr<InputDevice>>> PortAudioCapture::input_devices() { return list_input_devices(); }

std::shared_ptr<InputDevice> PortAudioCapture::default_input_device() { return default_device(); }

CaptureHold PortAudioCapture::hold_for_capture() { return portaudio_upkeep().hold(); }

void PortAudioCapture::refresh_input_devices_later() { portaudio_upkeep().request_refresh(); }

void PortAudioCapture::on_input_devices_changed(std::function<void()> listener) {
    portaudio_upkeep().on_changed(std::move(listener));
}

bool PortAudioCapture::wait_devices_settled(std::chrono::milliseconds timeout) {
    return portaudio_upkeep().wait_settled(timeout);
}

std::uint64_t PortAudioCapture::library_starts() { return Library::instance().starts(); }

}  // namespace tavrin::audio
