/*
 * Holds the first-Escape flag and its time-out task. Each replacement or forget aborts the
 * displaced time-out outside the mutex, so at most one time-out is kept.
 */
#include "dictation/escape_press.hpp"

#include <utility>

namespace tavrin::dictation {

bool EscapePress::keep_timeout(fw::TaskHandle timeout) {
    std::optional<fw::TaskHandle> earlier;
    {
        std::lock_guard held(timeout_mutex_);
        earlier = std::exchange(timeout_, std::move(timeout));
    }
    // When nothing was kept before, nothing is aborted and the result is false.
    if (!earlier) return false;
    earlier->abort();
    return true;
}

std::optional<fw::TaskHandle> EscapePress::kept_timeout() const {
    std::lock_guard held(timeout_mutex_);
    return timeout_;
}

void EscapePress::forget() {
    // The flag is cleared before the time-out is taken out and aborted.
    first_.store(false);
    std::optional<fw::TaskHandle> timeout;
    {
        std::lock_guard held(timeout_mutex_);
        timeout = std::exchange(timeout_, std::nullopt);
    }
    if (timeout) timeout->abort();
}

}  // namespace tavrin::dictation
