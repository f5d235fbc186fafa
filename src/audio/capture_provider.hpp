#pragma once
// Which capture library the application records with. The real program records through the
// desktop's sound server (main chooses it), PortAudio where it has none; a test manages an
// AudioCaptureProvider with a scripted capture before the recorder is made.
#include <memory>

#include "audio/capture.hpp"
#include "framework/app.hpp"

namespace tavrin::audio {

class AudioCaptureProvider {
public:
    explicit AudioCaptureProvider(std::shared_ptr<AudioCapture> capture) : capture_(std::move(capture)) {}
    const std::shared_ptr<AudioCapture>& capture() const { return capture_; }

private:
    std::shared_ptr<AudioCapture> capture_;
};

// The capture of this process for applications that manage no provider; called before the
// first application starts.
void use_process_capture(std::shared_ptr<AudioCapture> capture);
// The process's PortAudio capture (ALSA's devices on Linux).
std::shared_ptr<AudioCapture> portaudio_capture();

// The managed provider's capture, else the process's capture, else PortAudio's.
std::shared_ptr<AudioCapture> capture_for(const fw::AppHandle& app);

}  // namespace tavrin::audio
