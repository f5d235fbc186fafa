#include "audio/portaudio_capture.hpp"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "framework/log.hpp"
#include "framework/panic.hpp"

#if defined(TAVRIN_WITH_ALSA)
#include <alsa/asoundlib.h>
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

// One reference to an initialised PortAudio.
class Session {
public:
    static fw::Result<std::shared_ptr<Session>> acquire() {
        std::lock_guard lock(mutex());
        if (count() == 0) {
#if defined(TAVRIN_WITH_ALSA)
            snd_lib_error_set_handler(&alsa_error_to_log);
#endif
            const PaError error = Pa_Initialize();
            if (error != paNoError) return fw::err(pa_error_text(error));
        }
        ++count();
        return std::shared_ptr<Session>(new Session());
    }
    ~Session() {
        std::lock_guard lock(mutex());
        if (--count() == 0) Pa_Terminate();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    Session() = default;
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& count() {
        static int n = 0;
        return n;
    }
};

PaSampleFormat pa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return paInt16;
        case SampleFormat::F32: return paFloat32;
        default: return 0;
    }
}

class PortAudioStream final : public InputStream {
public:
    struct Callbacks {
        DataCallback on_data;
        ErrorCallback on_error;
        SampleFormat format;
        int channels;
        std::atomic<bool> closing{false};
    };

    PortAudioStream(std::shared_ptr<Session> session, PaStream* stream, std::unique_ptr<Callbacks> callbacks)
        : session_(std::move(session)), stream_(stream), callbacks_(std::move(callbacks)) {}
    ~PortAudioStream() override { close(); }

    fw::Status start() override {
        if (!stream_) return fw::err(Pa_GetErrorText(paBadStreamPtr));
        const PaError error = Pa_StartStream(stream_);
        if (error != paNoError) return fw::err(pa_error_text(error));
        return {};
    }

    void close() override {
        if (!stream_) return;
        callbacks_->closing = true;
        if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        // No callback runs once the stream is closed: what they hold can go now.
        callbacks_.reset();
    }

    static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* callbacks = static_cast<Callbacks*>(user);
        if (!input || frames == 0) return paContinue;
        const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(callbacks->channels);
        try {
            if (callbacks->format == SampleFormat::I16) {
                callbacks->on_data(InputBlock(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count)));
            } else {
                callbacks->on_data(InputBlock(std::span<const float>(static_cast<const float*>(input), count)));
            }
        } catch (...) {
            fw::report_panic(fw::panic_info_from_current_exception("audio callback"));
        }
        return paContinue;
    }

    // The stream stopped without being closed: the device went away or the host gave up.
    static void on_finished(void* user) {
        auto* callbacks = static_cast<Callbacks*>(user);
        if (callbacks->closing) return;
        try {
            callbacks->on_error("The audio stream ended unexpectedly (the device may have been disconnected)");
        } catch (...) {
            fw::report_panic(fw::panic_info_from_current_exception("audio callback"));
        }
    }

private:
    std::shared_ptr<Session> session_;
    PaStream* stream_;
    std::unique_ptr<Callbacks> callbacks_;
};

class PortAudioDevice final : public InputDevice {
public:
    PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index)
        : session_(std::move(session)), index_(index) {}

    fw::Result<std::string> name() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info || !info->name) return fw::err(Pa_GetErrorText(paInvalidDevice));
        return std::string(info->name);
    }

    fw::Result<InputConfig> default_input_config() const override {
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
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return fw::err(Pa_GetErrorText(paInvalidDevice));

        PaStreamParameters input{};
        input.device = index_;
        input.channelCount = config.channels;
        input.sampleFormat = sample_format;
        input.suggestedLatency = info->defaultLowInputLatency;
        input.hostApiSpecificStreamInfo = nullptr;

        auto callbacks = std::make_unique<PortAudioStream::Callbacks>();
        callbacks->on_data = std::move(on_data);
        callbacks->on_error = std::move(on_error);
        callbacks->format = format;
        callbacks->channels = config.channels;

        PaStream* stream = nullptr;
        PaError error = Pa_OpenStream(&stream, &input, nullptr, static_cast<double>(config.sample_rate),
                                      paFramesPerBufferUnspecified, paDitherOff, &PortAudioStream::on_audio,
                                      callbacks.get());
        if (error != paNoError) return fw::err(pa_error_text(error));
        error = Pa_SetStreamFinishedCallback(stream, &PortAudioStream::on_finished);
        if (error != paNoError) {
            Pa_CloseStream(stream);
            return fw::err(pa_error_text(error));
        }
        return std::unique_ptr<InputStream>(std::make_unique<PortAudioStream>(session_, stream, std::move(callbacks)));
    }

private:
    std::shared_ptr<Session> session_;
    PaDeviceIndex index_;
};

}  // namespace

fw::Result<std::vector<std::shared_ptr<InputDevice>>> PortAudioCapture::input_devices() {
    auto session = Session::acquire();
    if (!session) return fw::err(session.error());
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
        devices.push_back(std::make_shared<PortAudioDevice>(session.value(), index));
    }
    return devices;
}

std::shared_ptr<InputDevice> PortAudioCapture::default_input_device() {
    auto session = Session::acquire();
    if (!session) {
        fw::log::debug(kTarget, "PortAudio could not be initialised: {}", session.error());
        return nullptr;
    }
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice || index < 0) return nullptr;
    return std::make_shared<PortAudioDevice>(session.value(), index);
}

}  // namespace tavrin::audio
