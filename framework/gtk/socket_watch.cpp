/*
 * Watches a path's parent folder with inotify for entries created or moved in. It calls the
 * callback on its own thread whenever an event names the path's file name. The constructor needs
 * both the inotify descriptor and a non-blocking pipe before it starts that thread. If either
 * fails, inotify_ is left at -1 and no thread runs. The destructor writes one byte to the pipe to
 * wake run's poll, joins the thread, then closes the descriptors.
 */
#include "socket_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fw::gtk {

SocketWatch::SocketWatch(std::filesystem::path path, std::function<void()> appeared)
    : path_(std::move(path)), appeared_(std::move(appeared)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    const bool watched =
        ::inotify_add_watch(inotify_, path_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
    if (!watched || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(inotify_);
        inotify_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

SocketWatch::~SocketWatch() {
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {inotify_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void SocketWatch::run() {
    alignas(inotify_event) char buffer[4096];
    const std::string name = path_.filename().string();
    while (true) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe ends the loop even when inotify events are still waiting.
        if (fds[1].revents != 0) return;
        const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
        bool seen = false;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Each record is the fixed header plus len bytes of padded name, so offset steps to
            // the next record.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Only events that carry a name can match; one matching record is enough for a single
            // callback per read.
            if (event->len > 0 && name == event->name) seen = true;
        }
        if (seen) appeared_();
    }
}

}  // namespace fw::gtk
