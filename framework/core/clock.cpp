#include "framework/clock.hpp"

#include <condition_variable>

namespace fw {

bool SystemClock::sleep_until(time_point deadline, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing else notifies this condition: it ends on the deadline or on a stop request.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

VirtualClock::time_point VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool VirtualClock::sleep_until(time_point deadline, std::stop_token stop) {
    // Registered before the clock's mutex is taken and destroyed after it is released: a
    // token already stopped runs the callback right here, a callback in progress holds up
    // the destructor, and the callback itself takes the mutex.
    std::stop_callback wake_on_stop(stop, [this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });

    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    if (now_ >= deadline) return true;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stop.stop_requested() || now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return !stop.stop_requested();
}

void VirtualClock::advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    changed_.notify_all();
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, real_timeout, [&] { return sleepers_ >= n; });
}

std::size_t VirtualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

}  // namespace fw
