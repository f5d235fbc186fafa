#include "framework/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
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
using SteadyClock = std::chrono::steady_clock;

struct Job {
    std::shared_ptr<TaskHandle::State> state;
    std::function<void()> body;
};

// One task thread. Every field is its registry's, read and written under the registry's mutex.
struct Worker {
    enum class Doing { Idle, Running, Waiting, Leaving };
    std::thread thread;
    std::condition_variable wake;
    // The next task, handed over by the dispatcher.
    std::optional<Job> job;
    Doing doing = Doing::Idle;
    // Since when it runs without a wait it has told of.
    SteadyClock::time_point since;
    int waits = 0;
};

// The task queue and threads of one runtime, shared with the threads themselves, so a task that
// drops the last reference to its own runtime (and so destroys it) can still sign off.
struct TaskRegistry : std::enable_shared_from_this<TaskRegistry> {
    explicit TaskRegistry(RuntimeLimits task_limits) : limits(task_limits) {}

    const RuntimeLimits limits;
    std::mutex mutex;
    std::condition_variable changed;
    // Wakes the monitor: tasks wait in the queue.
    std::condition_variable backlog;
    std::deque<Job> queued;
    // The tasks not yet ended (queued or running), so that a shutdown can abort them.
    std::list<std::shared_ptr<TaskHandle::State>> active;
    // Stable places: each thread holds its own.
    std::list<Worker> workers;
    std::thread monitor;
    bool closing = false;
};

// How long a task thread with nothing to do stays for the next task, so a burst of tasks (key
// presses, timers, page calls) does not pay a thread start each.
constexpr auto kIdleThreadLinger = std::chrono::seconds(10);

struct BlockingPool {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

thread_local TaskHandle::State* current_task = nullptr;
thread_local TaskRegistry* current_registry = nullptr;
thread_local Worker* current_worker = nullptr;

void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

// Tasks that count against the limit: running, and not so long without a wait that they are
// taken to be blocked where the runtime cannot see it.
std::size_t counted_running(const TaskRegistry& registry, SteadyClock::time_point now) {
    std::size_t running = 0;
    for (const auto& worker : registry.workers) {
        if (worker.doing == Worker::Doing::Running && now - worker.since < registry.limits.stall) ++running;
    }
    return running;
}

void run_task_thread(const std::shared_ptr<TaskRegistry>& registry, std::list<Worker>::iterator self);
void run_monitor(const std::shared_ptr<TaskRegistry>& registry);

// A new idle thread, or none when the system has no thread to give.
Worker* start_worker_locked(TaskRegistry& registry) {
    auto worker = registry.workers.emplace(registry.workers.end());
    try {
        // The thread takes the mutex first, so its entry is whole before it looks at it.
        worker->thread = std::thread([owner = registry.shared_from_this(), worker] { run_task_thread(owner, worker); });
    } catch (...) {
        registry.workers.erase(worker);
        return nullptr;
    }
    return &*worker;
}

// Hands queued tasks, oldest first, to idle threads (the preferred one first) or to new ones, as
// far as the limits allow; a backlog left wakes the monitor, which looks again while it lasts.
void dispatch_locked(TaskRegistry& registry, Worker* preferred = nullptr) {
    const auto now = SteadyClock::now();
    std::size_t running = counted_running(registry, now);
    while (!registry.queued.empty()) {
        // Tasks queued at shutdown still run (aborted), so that they sign off.
        if (!registry.closing && running >= registry.limits.running) break;
        Worker* worker = nullptr;
        if (preferred && preferred->doing == Worker::Doing::Idle && !preferred->job) worker = preferred;
        preferred = nullptr;
        for (auto it = registry.workers.begin(); !worker && it != registry.workers.end(); ++it) {
            if (it->doing == Worker::Doing::Idle && !it->job) worker = &*it;
        }
        if (!worker && registry.workers.size() < registry.limits.threads) worker = start_worker_locked(registry);
        if (!worker) break;
        worker->job = std::move(registry.queued.front());
        registry.queued.pop_front();
        worker->doing = Worker::Doing::Running;
        worker->since = now;
        ++running;
        worker->wake.notify_one();
    }
    if (registry.queued.empty() || registry.closing) return;
    if (!registry.monitor.joinable()) {
        try {
            registry.monitor = std::thread([owner = registry.shared_from_this()] { run_monitor(owner); });
        } catch (...) {
            // Tried again at the next dispatch; the tasks keep their place meanwhile.
        }
    }
    registry.backlog.notify_one();
}

void run_job(TaskRegistry& registry, Job& job, Worker& worker) {
    const std::shared_ptr<TaskHandle::State> state = std::move(job.state);
    current_task = state.get();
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

    // Free for the next task before the task counts as ended, so that a task started right
    // after a join finds this thread.
    {
        std::lock_guard lock(registry.mutex);
        worker.doing = Worker::Doing::Idle;
        worker.waits = 0;
        dispatch_locked(registry, &worker);
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    state->ended.notify_all();

    std::lock_guard lock(registry.mutex);
    registry.active.remove(state);
    registry.changed.notify_all();
}

// Runs the tasks handed to it until none comes for a while, or the runtime shuts down.
void run_task_thread(const std::shared_ptr<TaskRegistry>& registry, std::list<Worker>::iterator self) {
    current_registry = registry.get();
    current_worker = &*self;
    std::unique_lock lock(registry->mutex);
    for (;;) {
        if (!self->job) {
            self->wake.wait_for(lock, kIdleThreadLinger, [&] { return self->job.has_value() || registry->closing; });
            if (!self->job) break;
        }
        Job job = std::move(*self->job);
        self->job.reset();
        lock.unlock();
        run_job(*registry, job, *self);
        lock.lock();
    }
    self->doing = Worker::Doing::Leaving;
    current_worker = nullptr;
    current_registry = nullptr;
    // A thread that idled out lets itself go: a runtime may live as long as the process, and
    // nothing else would join it. At shutdown the destructor joins the threads instead.
    if (!registry->closing) {
        self->thread.detach();
        registry->workers.erase(self);
    }
}

// While tasks wait in the queue, looks again every half stall limit: the tasks holding the
// places may have gone into a wait nobody told of.
void run_monitor(const std::shared_ptr<TaskRegistry>& registry) {
    name_this_thread("task-monitor");
    std::unique_lock lock(registry->mutex);
    while (!registry->closing) {
        if (registry->queued.empty()) {
            registry->backlog.wait(lock, [&] { return registry->closing || !registry->queued.empty(); });
            continue;
        }
        registry->backlog.wait_for(lock, registry->limits.stall / 2);
        if (!registry->closing) dispatch_locked(*registry);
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
    this_task::Waiting waiting;
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->finished; });
}

const std::string& TaskHandle::name() const {
    static const std::string unnamed;
    return state_ ? state_->name : unnamed;
}

// ---- Runtime

struct Runtime::Impl {
    explicit Impl(RuntimeLimits limits) : tasks(std::make_shared<TaskRegistry>(limits)) {}
    std::shared_ptr<TaskRegistry> tasks;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
    std::vector<std::thread> workers;
};

namespace {

RuntimeLimits usable(RuntimeLimits limits) {
    limits.running = std::max<std::size_t>(limits.running, 1);
    limits.threads = std::max(limits.threads, limits.running);
    limits.stall = std::max(limits.stall, std::chrono::milliseconds(1));
    return limits;
}

}  // namespace

Runtime::Runtime(std::shared_ptr<Clock> clock, std::size_t blocking_threads, RuntimeLimits limits)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      impl_(std::make_unique<Impl>(usable(limits))) {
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
        dispatch_locked(tasks);
        for (auto& worker : tasks.workers) worker.wake.notify_one();
        tasks.backlog.notify_all();
        // When the last reference went on one of our own task threads, that task is still
        // running here and signs off after this destructor.
        const std::size_t self = on_own_task ? 1 : 0;
        tasks.changed.wait(lock, [&] { return tasks.active.size() <= self; });
        for (auto& worker : tasks.workers) {
            if (worker.thread.get_id() == std::this_thread::get_id()) {
                // Our own thread: it keeps its entry (and the registry) until it ends.
                worker.thread.detach();
            } else if (worker.thread.joinable()) {
                threads.push_back(std::move(worker.thread));
            }
        }
        if (tasks.monitor.joinable()) threads.push_back(std::move(tasks.monitor));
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
    auto& registry = *impl_->tasks;
    {
        std::lock_guard lock(registry.mutex);
        // A task started while the runtime shuts down starts aborted.
        if (registry.closing) state->stop.request_stop();
        registry.queued.push_back(Job{state, std::move(body)});
        registry.active.push_back(state);
        dispatch_locked(registry);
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

std::size_t Runtime::task_threads() const {
    std::lock_guard lock(impl_->tasks->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->tasks->workers.begin(), impl_->tasks->workers.end(),
                                                   [](const Worker& w) { return w.doing != Worker::Doing::Leaving; }));
}

const RuntimeLimits& Runtime::limits() const { return impl_->tasks->limits; }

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
    Waiting waiting;
    if (!runtime.clock().sleep_for(d, stop_token())) throw TaskAborted{};
}

Waiting::Waiting() : worker_(current_task ? current_worker : nullptr) {
    if (!worker_) return;
    std::lock_guard lock(current_registry->mutex);
    if (current_worker->waits++ > 0) return;
    current_worker->doing = Worker::Doing::Waiting;
    dispatch_locked(*current_registry);
}

Waiting::~Waiting() {
    if (!worker_) return;
    std::lock_guard lock(current_registry->mutex);
    if (--current_worker->waits > 0) return;
    current_worker->doing = Worker::Doing::Running;
    current_worker->since = SteadyClock::now();
}

}  // namespace this_task

}  // namespace fw
