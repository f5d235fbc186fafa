/*
 * Chooses which audio capture an application records with. It tries a managed provider first, then
 * a capture set for the whole process under a mutex, then one PortAudio capture made on first use
 * and shared by every caller.
 */
#include "audio/capture_provider.hpp"

#include <mutex>

#include "audio/portaudio_capture.hpp"

namespace tavrin::audio {
namespace {

// Guards only the process slot; the provider path reads application state without it.
std::mutex process_capture_mutex;

std::shared_ptr<AudioCapture>& process_capture() {
    // Never destroyed: capture threads that outlive main may still close their streams on it.
    static auto* capture = new std::shared_ptr<AudioCapture>();
    return *capture;
}

}  // namespace

void use_process_capture(std::shared_ptr<AudioCapture> capture) {
    std::lock_guard lock(process_capture_mutex);
    process_capture() = std::move(capture);
}

std::shared_ptr<AudioCapture> portaudio_capture() {
    static const std::shared_ptr<AudioCapture> portaudio = std::make_shared<PortAudioCapture>();
    return portaudio;
}

std::shared_ptr<AudioCapture> capture_for(const fw::AppHandle& app) {
    // A provider holding a null capture falls through instead of returning null.
    if (auto provider = app.try_state<AudioCaptureProvider>(); provider && provider->capture()) {
        return provider->capture();
    }
    {
        std::lock_guard lock(process_capture_mutex);
        if (process_capture()) return process_capture();
    }
    return portaudio_capture();
}

}  // namespace tavrin::audio
