#include "framework/termination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Written from the signal handler: lock-free flags, one byte into a pipe, nothing else.
std::atomic<bool> noted{false};
std::atomic<bool> requested_ever{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> wake_write{-1};

void on_termination_signal(int) {
    const int saved = errno;
    requested_ever.store(true, std::memory_order_relaxed);
    detail::note_termination_request();
    if (const int fd = wake_write.load(std::memory_order_relaxed); fd >= 0) {
        const char one = 1;
        (void)!::write(fd, &one, 1);
    }
    errno = saved;
}

// The watcher's view of whether the application took the last request.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t asked = 0;
    std::uint64_t taken = 0;
    std::vector<std::function<void()>> forced_end_jobs;
};
Answer& answer() {
    static Answer* shared = new Answer;  // never destroyed: the watcher outlives main's statics
    return *shared;
}

[[noreturn]] void end_without_the_loop() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(answer().mutex);
        jobs = answer().forced_end_jobs;
    }
    for (auto& job : jobs) job();
    const std::string line = "The program did not take the request to end within " +
                             std::to_string(kTerminationAnswerWait.count()) + " s (it is stuck); it ends now.\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(0);
}

// Hears each signal off the signal handler, hands it to the running application and ends the
// process itself when nobody takes it in time: a start stuck in its set-up still ends.
void watch(int wake_read) {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(wake_read, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::uint64_t asked = 0;
        {
            std::lock_guard lock(answer().mutex);
            asked = ++answer().asked;
        }
        std::function<void()> current;
        {
            std::lock_guard lock(target_mutex());
            current = target();
        }
        if (current) current();
        std::unique_lock lock(answer().mutex);
        if (!answer().changed.wait_for(lock, kTerminationAnswerWait, [&] { return answer().taken >= asked; })) {
            lock.unlock();
            end_without_the_loop();
        }
    }
}

}  // namespace

void request_termination() {
    requested_ever.store(true, std::memory_order_relaxed);
    std::function<void()> current;
    {
        std::lock_guard lock(target_mutex());
        current = target();
    }
    if (current) current();
}

bool termination_was_requested() { return requested_ever.load(std::memory_order_relaxed); }

void note_termination_signals() {
    static std::once_flag started;
    std::call_once(started, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
            wake_write.store(fds[1]);
            std::thread(watch, fds[0]).detach();
        }
    });
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // Blocking system calls of the start go on rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT}) (void)::sigaction(signal, &action, nullptr);
}

void at_forced_end(std::function<void()> job) {
    std::lock_guard lock(answer().mutex);
    answer().forced_end_jobs.push_back(std::move(job));
}

namespace detail {
void set_termination_target(std::function<void()> new_target) {
    std::lock_guard lock(target_mutex());
    target() = std::move(new_target);
}

void note_termination_request() { noted.store(true, std::memory_order_relaxed); }

bool take_noted_termination() { return noted.exchange(false, std::memory_order_relaxed); }

void termination_taken() {
    {
        std::lock_guard lock(answer().mutex);
        answer().taken = answer().asked;
    }
    answer().changed.notify_all();
}
}  // namespace detail

}  // namespace fw
