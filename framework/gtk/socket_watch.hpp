#pragma once
// Says when a file appears at a path (a server's socket made anew as the server starts), by the
// kernel's notifications on its folder: nothing is polled. The callback runs on the watch's own
// thread.
#include <filesystem>
#include <functional>
#include <thread>

namespace fw::gtk {

class SocketWatch {
public:
    SocketWatch(std::filesystem::path path, std::function<void()> appeared);
    // Ends the watch; a callback under way finishes first.
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // The kernel's notifications could be set up on the folder.
    bool watching() const { return inotify_ >= 0; }

private:
    void run();

    std::filesystem::path path_;
    std::function<void()> appeared_;
    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace fw::gtk
