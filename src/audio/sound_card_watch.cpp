#include "audio/sound_card_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/log.hpp"

namespace tavrin::audio {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::audio::devices";
constexpr const char* kDevFolder = "/dev";
constexpr const char* kSoundFolder = "/dev/snd";
// How long the nodes of one card keep coming after the first.
constexpr int kSettleMs = 500;

bool is_capture_node(const std::string& name) {
    return name.size() > 5 && name.rfind("pcmC", 0) == 0 && name.back() == 'c';
}

}  // namespace

std::set<std::string> capture_device_nodes() {
    std::set<std::string> nodes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(kSoundFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (is_capture_node(name)) nodes.insert(name);
    }
    return nodes;
}

SoundCardWatch::SoundCardWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fw::log::debug(kTarget, "Sound cards are not watched: {}", std::error_code(errno, std::generic_category()).message());
        if (inotify_ >= 0) ::close(inotify_);
        inotify_ = -1;
        return;
    }
    // /dev/snd itself appears with the first card.
    ::inotify_add_watch(inotify_, kDevFolder, IN_CREATE | IN_DELETE | IN_ONLYDIR);
    watch_sound_folder();
    thread_ = std::thread([this] { run(); });
}

SoundCardWatch::~SoundCardWatch() {
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {inotify_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void SoundCardWatch::watch_sound_folder() {
    sound_folder_ = ::inotify_add_watch(inotify_, kSoundFolder, IN_CREATE | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
}

void SoundCardWatch::run() {
    alignas(inotify_event) char buffer[4096];
    bool pending = false;
    while (true) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, pending ? kSettleMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (ready == 0) {
            pending = false;
            changed_();
            continue;
        }
        const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            if (event->wd == sound_folder_) {
                if (is_capture_node(name)) pending = true;
            } else if (name == "snd") {
                if (event->mask & IN_CREATE) watch_sound_folder();
                pending = true;
            }
        }
    }
}

}  // namespace tavrin::audio
