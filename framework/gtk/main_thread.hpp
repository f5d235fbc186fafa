#pragma once
// The thread that runs the GLib main loop: everything GTK and WebKit is touched there.
// Other threads post jobs to it, or call and wait for the answer.
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "framework/panic.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "main_queue.hpp"

namespace fw::gtk {

inline constexpr const char* kLoopNotRunning = "the event loop is not running";

class MainThread {
public:
    MainThread() : id_(std::this_thread::get_id()) {}

    // The calling thread becomes the main thread (the loop runs on it).
    void adopt_current() { id_.store(std::this_thread::get_id()); }
    bool is_current() const { return id_.load() == std::this_thread::get_id(); }

    void post(std::function<void()> job) { queue_.post(std::move(job)); }
    void post_first(std::function<void()> job) { queue_.post_first(std::move(job)); }
    void open() { queue_.open(); }
    void close() { queue_.close(); }

    // Runs `f` (answering a Result or Status) on the main thread and waits for its answer;
    // directly when already there. Fails when the loop ends before the job could run.
    template <class F>
    auto call(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (is_current()) return f();
        auto promise = std::make_shared<std::promise<R>>();
        auto answer = promise->get_future();
        // The job owns the only promise: a job dropped unrun breaks it and wakes the caller.
        queue_.post([promise = std::move(promise), job = std::forward<F>(f)]() mutable {
            bool answered = false;
            Status outcome = catch_panic([&] {
                promise->set_value(job());
                answered = true;
            });
            if (!answered) promise->set_value(R(err(outcome ? std::string("no answer") : outcome.error())));
        });
        try {
            this_task::Waiting waiting;
            return answer.get();
        } catch (const std::future_error&) {
            return R(err(kLoopNotRunning));
        }
    }

private:
    std::atomic<std::thread::id> id_;
    MainQueue queue_;
};

}  // namespace fw::gtk
