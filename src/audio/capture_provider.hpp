#pragma once
// Which capture library the application records with. The real program uses PortAudio; a
// test manages an AudioCaptureProvider with a scripted capture before the recorder is made.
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

// The managed provider's capture, or the process's PortAudio capture when none is managed.
std::shared_ptr<AudioCapture> capture_for(const fw::AppHandle& app);

}  // namespace tavrin::audio
