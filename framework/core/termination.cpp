#include "framework/termination.hpp"

#include <csignal>

#include <atomic>
#include <mutex>

namespace fw {
namespace {

std::mutex& target_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& target() {
    static std::function<void()> current;
    return current;
}

// Written from the signal handler: a lock-free flag and nothing else.
std::atomic<bool> noted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_termination_signal(int) { detail::note_termination_request(); }

}  // namespace

void request_termination() {
    std::function<void()> current;
    {
        std::lock_guard lock(target_mutex());
        current = target();
    }
    if (current) current();
}

void note_termination_signals() {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // Blocking system calls of the start go on rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT}) (void)::sigaction(signal, &action, nullptr);
}

namespace detail {
void set_termination_target(std::function<void()> new_target) {
    std::lock_guard lock(target_mutex());
    target() = std::move(new_target);
}

void note_termination_request() { noted.store(true, std::memory_order_relaxed); }

bool take_noted_termination() { return noted.exchange(false, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace fw
