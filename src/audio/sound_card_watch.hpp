#pragma once
// The kernel's sound-card capture devices (/dev/snd/pcmC<card>D<device>c): what ALSA, and so
// PortAudio's default host on Linux, can list. A watch says when they come or go; the sound
// server's own sources are never listed there, so its changes matter to no device list here.
#include <functional>
#include <set>
#include <string>

#include "framework/folder_watch.hpp"

namespace tavrin::audio {

// The names of the capture device nodes now; empty without any sound card.
std::set<std::string> capture_device_nodes();

class SoundCardWatch {
public:
    // `changed` runs on the watch's own thread once a burst of node changes has settled (a card
    // brings several nodes, and their permissions come a moment after them).
    explicit SoundCardWatch(std::function<void()> changed);

    // The kernel's notifications could be set up.
    bool watching() const { return watch_.watching(); }

private:
    fw::FolderWatch watch_;
};

}  // namespace tavrin::audio
