#include "e2e/window_watch.hpp"

#include <map>

#include "e2e/processes.hpp"
#include "e2e/x_client.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {

WindowWatch::WindowWatch(std::string display_name, std::vector<std::string> titles) {
    thread_ = std::thread(
        [this, display_name = std::move(display_name), titles = std::move(titles)] { run(display_name, titles); });
}

WindowWatch::~WindowWatch() {
    stop_ = true;
    thread_.join();
}

void WindowWatch::run(std::string display_name, std::vector<std::string> titles) {
    XClient x(display_name);
    if (!x.connected()) return;
    // Every change of visibility comes with an event: a top-level window or a window manager's
    // frame maps or unmaps under the root, a found window maps or unmaps itself. So the windows
    // are looked at again when events come, not thousands of times a second; the timeout only
    // bounds how late a title set after the window's last event is found.
    x.watch_structure(x.root(), true);
    std::map<std::string, Window> found;
    std::map<std::string, bool> shown;
    while (!stop_) {
        for (const auto& title : titles) {
            if (!found.contains(title)) {
                if (auto window = x.find_window(title)) {
                    found[title] = *window;
                    x.watch_structure(*window, false);
                }
            }
            const bool viewable = found.contains(title) && x.viewable(found[title]);
            if (viewable != shown[title]) {
                shown[title] = viewable;
                std::lock_guard lock(mutex_);
                changes_.push_back({title, viewable, std::chrono::steady_clock::now()});
            }
        }
        x.wait_for_events(50ms);
    }
}

std::vector<VisibilityChange> WindowWatch::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::size_t WindowWatch::times_shown(const std::string& title) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& change : changes_) count += change.title == title && change.viewable ? 1 : 0;
    return count;
}

bool WindowWatch::wait_shown(const std::string& title, std::size_t times, std::chrono::milliseconds timeout) const {
    return test::eventually([&] { return times_shown(title) >= times; }, timeout, kAskOthersEvery);
}

std::optional<std::chrono::steady_clock::time_point> WindowWatch::shown_after(
    const std::string& title, std::chrono::steady_clock::time_point after) const {
    std::lock_guard lock(mutex_);
    for (const auto& change : changes_) {
        if (change.title == title && change.viewable && change.at >= after) return change.at;
    }
    return std::nullopt;
}

}  // namespace tavrin::e2e
