/*
 * Lists and watches the capture device nodes under /dev/snd. A name counts when it starts with
 * pcmC, ends in c and is longer than five characters. The folder watch passes a settled burst of
 * changes on to `changed` only when at least one change names such a node.
 */
#include "audio/sound_card_watch.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/log.hpp"

namespace tavrin::audio {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::audio::devices";
// Made with the first card, so it may come after the watch.
constexpr const char* kSoundFolder = "/dev/snd";
// How long the nodes of one card keep coming after the first.
constexpr auto kSettle = std::chrono::milliseconds(500);

bool is_capture_node(const std::string& name) {
    // Five characters would be just pcmC and the final c, so a real name such as pcmC0D0c needs
    // more.
    return name.size() > 5 && name.rfind("pcmC", 0) == 0 && name.back() == 'c';
}

}  // namespace

std::set<std::string> capture_device_nodes() {
    std::set<std::string> nodes;
    std::error_code error;
    // A missing folder or a failed step ends the loop with what was found so far, so the list
    // comes back empty rather than failing.
    for (std::filesystem::directory_iterator it(kSoundFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (is_capture_node(name)) nodes.insert(name);
    }
    return nodes;
}

SoundCardWatch::SoundCardWatch(std::function<void()> changed)
    : watch_(
          kSoundFolder,
          [changed = std::move(changed)](const std::vector<fw::FolderChange>& changes) {
              // A burst that touches only playback or control nodes is dropped here.
              const bool capture = std::ranges::any_of(
                  changes, [](const fw::FolderChange& change) { return is_capture_node(change.name); });
              if (capture) changed();
          },
          kSettle) {
    if (!watch_.watching()) fw::log::debug(kTarget, "Sound cards are not watched: the kernel's notifications are not there");
}

}  // namespace tavrin::audio
