#include "audio/capture_provider.hpp"

#include "audio/portaudio_capture.hpp"

namespace tavrin::audio {

std::shared_ptr<AudioCapture> capture_for(const fw::AppHandle& app) {
    if (auto provider = app.try_state<AudioCaptureProvider>(); provider && provider->capture()) {
        return provider->capture();
    }
    static const std::shared_ptr<AudioCapture> portaudio = std::make_shared<PortAudioCapture>();
    return portaudio;
}

}  // namespace tavrin::audio
