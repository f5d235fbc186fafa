/*
 * Tracks which dictation the toast is up for, under one mutex, and runs the show or hide callbacks
 * while that lock is held.
 */
#include "dictation/toast_showings.hpp"

namespace tavrin::dictation {

std::uint64_t ToastShowings::show(const std::function<void()>& show) {
    std::lock_guard held(mutex_);
    // Read under the lock: the showings' numbers never go back.
    shown_for_ = latest_.load();
    up_ = true;
    show();
    return shown_for_;
}

bool ToastShowings::keep_up(const std::function<void()>& show) {
    std::lock_guard held(mutex_);
    if (!up_) return false;
    show();
    return true;
}

bool ToastShowings::hide(std::uint64_t number, const std::function<void()>& hide) {
    std::lock_guard held(mutex_);
    // A showing older than the last one is ignored: with shown_for_ at 5, hide(4) answers false
    // and hide(5) hides.
    if (number < shown_for_) return false;
    up_ = false;
    hide();
    return true;
}

}  // namespace tavrin::dictation
