#pragma once
// The kernel's sound-card capture devices (/dev/snd/pcmC<card>D<device>c): what ALSA, and so
// PortAudio's default host on Linux, can list. A watch says when they come or go; the sound
// server's own sources are never listed there, so its changes matter to no device list here.
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace tavrin::audio {

// The names of the capture device nodes now; empty without any sound card.
std::set<std::string> capture_device_nodes();

class SoundCardWatch {
public:
    // `changed` runs on the watch's own thread once a burst of node changes has settled (a card
    // brings several nodes, and their permissions come a moment after them).
    explicit SoundCardWatch(std::function<void()> changed);
    ~SoundCardWatch();
    SoundCardWatch(const SoundCardWatch&) = delete;
    SoundCardWatch& operator=(const SoundCardWatch&) = delete;

    // The kernel's notifications could be set up.
    bool watching() const { return inotify_ >= 0; }

private:
    void run();
    void watch_sound_folder();

    std::function<void()> changed_;
    int inotify_ = -1;
    int sound_folder_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tavrin::audio
