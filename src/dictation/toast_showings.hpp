#pragma once
// Who the toast window is up for. Every showing brings its own hide (a delay, the end of an
// action), which takes the window down at its time even when the same dictation showed it again
// since; once a newer dictation has shown it, an older one's hide leaves it alone. Showing and
// hiding are decided and carried out one at a time, so whatever the threads, the last
// showing's hide always finds it its own: the toast never stays up with no hide to come.
//
// The lock is held while the window is shown or hidden, which waits for the main thread: never
// call these from the main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tavrin::dictation {

class ToastShowings {
public:
    // Showings are counted by `latest_dictation`, the number of the latest dictation.
    explicit ToastShowings(const std::atomic<std::uint64_t>& latest_dictation) : latest_(latest_dictation) {}

    // Shows the window through `show` for the latest dictation; answers the number its hide
    // carries.
    std::uint64_t show(const std::function<void()>& show);
    // Shows the window again within the showing that is up, whose hide is still to come, and
    // answers true; answers false without showing when the window's last showing was hidden.
    bool keep_up(const std::function<void()>& show);
    // Hides the window through `hide` unless a newer dictation has shown it since the showing
    // `number`; answers whether it did.
    bool hide(std::uint64_t number, const std::function<void()>& hide);

private:
    const std::atomic<std::uint64_t>& latest_;
    std::mutex mutex_;
    // The dictation the window was last shown for, and whether that showing is still up.
    std::uint64_t shown_for_ = 0;
    bool up_ = false;
};

}  // namespace tavrin::dictation
