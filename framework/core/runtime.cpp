#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/panic.hpp"
#include "thread_name.hpp"

namespace fw {

struct TaskHandle::State {
    explicit State(std::string task_name) : name(std::move(task_name)) {}

    const std::string name;
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
};

namespace {

using detail::name_this_thread;

// The task threads of one runtime. A thread whose task has ended waits a while for the next
// one, so a burst of tasks (key presses, timers) does not pay a thread start each. Shared with
// the threads themselves, so a task that drops the last reference to its own runtime (and so
// destroys it) can still sign off.
struct TaskRegistry {
    struct Job {
        std::shared_ptr<TaskHandle::State> state;
        std::function<void()> body;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable work;
    std::deque<Job> queued;
    // The tasks not yet ended (queued or running), so that a shutdown can abort them.
    std::list<std::shared_ptr<TaskHandle::State>> active;
    // Every task thread; one that idles out takes its own entry away.
    std::list<std::thread> threads;
    std::size_t waiting = 0;
    bool closing = false;
};

// How long a task thread with nothing to do stays for the next task.
constexpr auto kIdleThreadLinger = std::chrono::seconds(10);

struct BlockingPool {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

thread_local TaskHandle::State* current_task = nullptr;
thread_local const TaskRegistry* current_registry = nullptr;

void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void run_job(const std::shared_ptr<TaskRegistry>& registry, TaskRegistry::Job& job) {
    const std::shared_ptr<TaskHandle::State> state = std::move(job.state);
    current_task = state.get();
    current_registry = registry.get();
    name_this_thread(state->name);
    try {
        if (!state->stop.stop_requested()) job.body();
    } catch (const TaskAborted&) {
        // An aborted task ends quietly.
    } catch (...) {
        try {
            report_panic(panic_info_from_current_exception(state->name));
        } catch (...) {}
    }
    // The captures go while the task still counts as running: they may hold the last
    // reference to the runtime itself.
    job.body = nullptr;
    current_task = nullptr;
    current_registry = nullptr;

    // Free for the next task before the task counts as ended, so that a task started right
    // after a join finds this thread.
    {
        std::lock_guard lock(registry->mutex);
        ++registry->waiting;
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    state->ended.notify_all();

    std::lock_guard lock(registry->mutex);
    registry->active.remove(state);
    registry->changed.notify_all();
}

// Runs queued tasks until none comes for a while, or the runtime shuts down. The thread counts
// as waiting from its start and again from the end of each task until it takes the next.
void run_task_thread(const std::shared_ptr<TaskRegistry>& registry, std::list<std::thread>::iterator self) {
    std::unique_lock lock(registry->mutex);
    ++registry->waiting;
    for (;;) {
        registry->work.wait_for(lock, kIdleThreadLinger,
                                [&] { return !registry->queued.empty() || registry->closing; });
        --registry->waiting;
        // Tasks queued at shutdown still run (aborted), so that they sign off.
        if (registry->queued.empty()) break;
        TaskRegistry::Job job = std::move(registry->queued.front());
        registry->queued.pop_front();
        lock.unlock();
        run_job(registry, job);
        lock.lock();
    }
    // A thread that idled out lets itself go: a runtime may live as long as the process, and
    // nothing else would join it. At shutdown the destructor joins the threads instead.
    if (!registry->closing) {
        self->detach();
        registry->threads.erase(self);
    }
}

void run_worker(const std::shared_ptr<BlockingPool>& pool, std::size_t index) {
    name_this_thread("blocking-" + std::to_string(index));
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(pool->mutex);
            pool->changed.wait(lock, [&] { return pool->stopping || !pool->jobs.empty(); });
            // Jobs already queued still run at shutdown: their callers wait on them.
            if (pool->jobs.empty()) return;
            job = std::move(pool->jobs.front());
            pool->jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            try {
                report_panic(panic_info_from_current_exception("blocking"));
            } catch (...) {}
        }
        // Destroyed outside the lock: the job may hold the last reference to the runtime.
        job = nullptr;
    }
}

}  // namespace

// ---- TaskHandle

void TaskHandle::abort() const {
    if (state_) state_->stop.request_stop();
}

bool TaskHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool TaskHandle::is_aborted() const { return state_ && state_->stop.stop_requested(); }

bool TaskHandle::join(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->finished; });
}

const std::string& TaskHandle::name() const {
    static const std::string unnamed;
    return state_ ? state_->name : unnamed;
}

// ---- Runtime

struct Runtime::Impl {
    std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>();
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
    std::vector<std::thread> workers;
};

Runtime::Runtime(std::shared_ptr<Clock> clock, std::size_t blocking_threads)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()), impl_(std::make_unique<Impl>()) {
    const std::size_t count = blocking_threads == 0 ? 1 : blocking_threads;
    impl_->workers.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            impl_->workers.emplace_back([pool = impl_->pool, i] { run_worker(pool, i); });
        }
    } catch (...) {
        {
            std::lock_guard lock(impl_->pool->mutex);
            impl_->pool->stopping = true;
        }
        impl_->pool->changed.notify_all();
        join_all(impl_->workers);
        throw;
    }
}

Runtime::~Runtime() {
    auto& tasks = *impl_->tasks;
    const bool on_own_task = current_registry == impl_->tasks.get();
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(tasks.mutex);
        tasks.closing = true;
        for (auto& state : tasks.active) state->stop.request_stop();
        tasks.work.notify_all();
        // When the last reference went on one of our own task threads, that task is still
        // running here and signs off after this destructor.
        const std::size_t self = on_own_task ? 1 : 0;
        tasks.changed.wait(lock, [&] { return tasks.active.size() <= self; });
        for (auto& thread : tasks.threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Our own thread: it keeps its entry (and the registry) until it ends.
                thread.detach();
            } else {
                threads.push_back(std::move(thread));
            }
        }
    }
    join_all(threads);

    {
        std::lock_guard lock(impl_->pool->mutex);
        impl_->pool->stopping = true;
    }
    impl_->pool->changed.notify_all();
    for (auto& worker : impl_->workers) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
}

TaskHandle Runtime::spawn(std::string name, std::function<void()> body) {
    auto state = std::make_shared<TaskHandle::State>(std::move(name));
    const auto& registry = impl_->tasks;
    {
        std::lock_guard lock(registry->mutex);
        // A task started while the runtime shuts down starts aborted.
        if (registry->closing) state->stop.request_stop();
        registry->queued.push_back(TaskRegistry::Job{state, std::move(body)});
        registry->active.push_back(state);
        if (registry->waiting >= registry->queued.size()) {
            registry->work.notify_one();
        } else {
            auto worker = registry->threads.insert(registry->threads.end(), std::thread{});
            try {
                // The new thread ends under this same lock, so it cannot end (and drop its
                // entry) before its entry holds it.
                *worker = std::thread([registry, worker] { run_task_thread(registry, worker); });
            } catch (...) {
                registry->threads.erase(worker);
                registry->queued.pop_back();
                registry->active.pop_back();
                throw;
            }
        }
    }
    return TaskHandle(std::move(state));
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
    auto& registry = *impl_->tasks;
    // A task waiting for the runtime to go idle cannot count itself.
    const std::size_t self = current_registry == impl_->tasks.get() ? 1 : 0;
    std::unique_lock lock(registry.mutex);
    return registry.changed.wait_for(lock, timeout, [&] { return registry.active.size() <= self; });
}

std::size_t Runtime::running_tasks() const {
    std::lock_guard lock(impl_->tasks->mutex);
    return impl_->tasks->active.size();
}

void Runtime::submit_blocking(std::function<void()> job) {
    {
        std::lock_guard lock(impl_->pool->mutex);
        impl_->pool->jobs.push_back(std::move(job));
    }
    impl_->pool->changed.notify_one();
}

void Runtime::report_blocking_panic() {
    try {
        throw;
    } catch (const TaskAborted&) {
    } catch (...) {
        report_panic(panic_info_from_current_exception("blocking"));
    }
}

// ---- this_task

namespace this_task {

std::stop_token stop_token() { return current_task ? current_task->stop.get_token() : std::stop_token{}; }

bool is_aborted() { return current_task && current_task->stop.stop_requested(); }

void check_abort() {
    if (is_aborted()) throw TaskAborted{};
}

void sleep(Runtime& runtime, Clock::duration d) {
    check_abort();
    if (!runtime.clock().sleep_for(d, stop_token())) throw TaskAborted{};
}

}  // namespace this_task

}  // namespace fw
