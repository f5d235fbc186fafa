#pragma once
// Watches windows of the program by title from a connection of its own, as their map events
// come, and keeps each change of their visibility with its time: a toast that was on screen
// for two seconds is seen even when the case looks later.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::e2e {

struct VisibilityChange {
    std::string title;
    bool viewable = false;
    std::chrono::steady_clock::time_point at;
};

class WindowWatch {
public:
    WindowWatch(std::string display_name, std::vector<std::string> titles);
    ~WindowWatch();
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    std::vector<VisibilityChange> changes() const;
    // How many times the window came on screen since the start of the watch.
    std::size_t times_shown(const std::string& title) const;
    bool wait_shown(const std::string& title, std::size_t times, std::chrono::milliseconds timeout) const;
    // The first time the window came on screen at or after `after`.
    std::optional<std::chrono::steady_clock::time_point> shown_after(const std::string& title,
                                                                     std::chrono::steady_clock::time_point after) const;

private:
    void run(std::string display_name, std::vector<std::string> titles);

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<VisibilityChange> changes_;
    std::thread thread_;
};

}  // namespace tavrin::e2e
