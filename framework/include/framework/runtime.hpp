#pragma once
// The asynchronous task runtime: abortable tasks on a bounded set of worker threads fed from
// one queue in spawn order, sleeps on the injectable clock, a blocking pool and a read-write lock.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "framework/clock.hpp"
#include "framework/result.hpp"

namespace fw {

// Thrown at a task's next wait after the task was aborted; the runtime ends the task quietly.
struct TaskAborted {};

class TaskHandle {
public:
    TaskHandle() = default;
    // Wakes the task at its next wait (sleep, lock, HTTP progress) and ends it there.
    void abort() const;
    bool is_finished() const;
    bool is_aborted() const;
    // Waits (real time) for the task to end; false on time-out.
    bool join(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    const std::string& name() const;
    bool valid() const { return static_cast<bool>(state_); }

    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Tasks are plain functions that may block, so a worker that waits cannot run anything else.
// At most `running` tasks run at once; a task that waits (this_task::sleep, TaskHandle::join,
// a query that waits for the main thread, a this_task::Waiting scope) or has run longer than
// `stall` without saying so no longer counts, so tasks that wait for tasks still in the queue
// cannot hold it up for ever. No more than `threads` task threads exist; beyond that tasks wait
// in the queue.
struct RuntimeLimits {
    std::size_t running = 8;
    std::size_t threads = 64;
    std::chrono::milliseconds stall{50};
};

class Runtime {
public:
    explicit Runtime(std::shared_ptr<Clock> clock, std::size_t blocking_threads = 4, RuntimeLimits limits = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a task; it starts, in spawn order, once the limits allow. An exception escaping it
    // (other than TaskAborted) is a panic: it goes to the panic hook and ends only that task.
    TaskHandle spawn(std::string name, std::function<void()> body);

    // Runs on the blocking pool; a panic inside goes to the panic hook and then comes back
    // as the future's exception.
    template <class F>
    auto spawn_blocking(F&& f) -> std::future<decltype(f())> {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>([job = std::forward<F>(f)]() mutable -> R {
            try {
                return job();
            } catch (...) {
                report_blocking_panic();
                throw;
            }
        });
        auto future = task->get_future();
        submit_blocking([task] { (*task)(); });
        return future;
    }

    Clock& clock() { return *clock_; }
    std::shared_ptr<Clock> clock_ptr() { return clock_; }

    // Waits until every task has ended (real time, bounded); used at shutdown and in tests.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Tasks not yet ended, queued ones included.
    std::size_t running_tasks() const;
    // Task threads alive now (running, waiting or idle for the next task).
    std::size_t task_threads() const;
    const RuntimeLimits& limits() const;

private:
    void submit_blocking(std::function<void()> job);
    // Reports the exception being handled in a blocking job (TaskAborted excepted).
    static void report_blocking_panic();
    struct Impl;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<Impl> impl_;
};

namespace this_task {
// The stop token of the calling task (a never-stopping token outside tasks).
std::stop_token stop_token();
bool is_aborted();
// Throws TaskAborted when the calling task was aborted.
void check_abort();
// Sleeps on the runtime's clock; throws TaskAborted when aborted meanwhile.
void sleep(Runtime& runtime, Clock::duration d);

// Marks a wait of the calling task that the runtime cannot see (a condition, a future, an
// answer from another thread): while it lasts the task's worker does not count as running, so
// another task may run meanwhile. Outside a task it does nothing. Nests.
class Waiting {
public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    void* worker_;
};
}  // namespace this_task

// Reader-writer lock around a value; shared reads, exclusive writes.
template <class T>
class RwLock {
public:
    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}

    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const T&>(value_));
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace fw
