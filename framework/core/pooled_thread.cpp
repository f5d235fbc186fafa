#include "framework/pooled_thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "framework/panic.hpp"
#include "thread_name.hpp"

namespace fw {

struct PooledThread::Run {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

namespace {

using detail::name_this_thread;

// How long a thread with nothing to do stays parked, and how many stay at most.
constexpr auto kParkedLinger = std::chrono::seconds(10);
constexpr std::size_t kMostParked = 16;
constexpr const char* kParkedName = "parked";

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool has_work = false;
    std::string name;
    std::function<void()> body;
    std::shared_ptr<PooledThread::Run> run;
};

struct Parking {
    std::mutex mutex;
    // The most recently parked last: its stack and caches are the warmest.
    std::vector<std::shared_ptr<Worker>> parked;
};

// Never destroyed: parked threads may outlive the statics. A forked child has none of the
// parent's threads, so it starts with an empty parking of its own, built in place: the child
// must not allocate, another thread of the parent may have held the allocator's lock at the fork.
std::atomic<Parking*> the_parking{nullptr};
alignas(Parking) unsigned char child_parking[sizeof(Parking)];

Parking& parking() {
    static std::once_flag once;
    std::call_once(once, [] {
        the_parking.store(new Parking);
#if defined(__linux__)
        pthread_atfork(nullptr, nullptr, [] { the_parking.store(new (child_parking) Parking); });
#endif
    });
    return *the_parking.load();
}

void give(Worker& worker, std::string name, std::function<void()> body, std::shared_ptr<PooledThread::Run> run) {
    {
        std::lock_guard lock(worker.mutex);
        worker.name = std::move(name);
        worker.body = std::move(body);
        worker.run = std::move(run);
        worker.has_work = true;
    }
    worker.wake.notify_one();
}

// Offers the thread for the next work; false when the parking is full.
bool enter_parking(const std::shared_ptr<Worker>& self) {
    Parking& place = parking();
    std::lock_guard lock(place.mutex);
    if (place.parked.size() >= kMostParked) return false;
    place.parked.push_back(self);
    return true;
}

// True when work came; false when none came in time and the thread is to end.
bool wait_parked(const std::shared_ptr<Worker>& self) {
    std::unique_lock lock(self->mutex);
    if (self->wake.wait_for(lock, kParkedLinger, [&] { return self->has_work; })) return true;
    lock.unlock();
    Parking& place = parking();
    std::lock_guard parked_lock(place.mutex);
    auto found = std::find(place.parked.begin(), place.parked.end(), self);
    if (found == place.parked.end()) return true;  // taken just as the wait ended: the work is on its way
    place.parked.erase(found);
    return false;
}

void work(const std::shared_ptr<Worker>& self) {
    for (;;) {
        std::function<void()> body;
        std::shared_ptr<PooledThread::Run> run;
        {
            std::unique_lock lock(self->mutex);
            self->wake.wait(lock, [&] { return self->has_work; });
            self->has_work = false;
            body = std::move(self->body);
            run = std::move(self->run);
            name_this_thread(self->name);
        }
        try {
            body();
        } catch (...) {
            try {
                report_panic(panic_info_from_current_exception(self->name));
            } catch (...) {}
        }
        // A join promises the captures are gone.
        body = nullptr;
        name_this_thread(kParkedName);
        // Parked before the join returns, so that work started right after a join finds this thread.
        const bool parked = enter_parking(self);
        {
            std::lock_guard lock(run->mutex);
            run->done = true;
        }
        run->ended.notify_all();
        run.reset();
        if (!parked || !wait_parked(self)) return;
    }
}

}  // namespace

void PooledThread::start(std::string name, std::function<void()> body) {
    auto run = std::make_shared<Run>();
    std::shared_ptr<Worker> worker;
    {
        Parking& place = parking();
        std::lock_guard lock(place.mutex);
        if (!place.parked.empty()) {
            worker = std::move(place.parked.back());
            place.parked.pop_back();
        }
    }
    if (!worker) {
        worker = std::make_shared<Worker>();
        // Waits for its first work like a parked thread.
        std::thread([worker] { work(worker); }).detach();
    }
    give(*worker, std::move(name), std::move(body), run);
    run_ = std::move(run);
}

PooledThread::PooledThread(PooledThread&& other) noexcept : run_(std::move(other.run_)) {}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
    if (joinable()) std::terminate();
    run_ = std::move(other.run_);
    return *this;
}

PooledThread::~PooledThread() {
    if (joinable()) std::terminate();
}

void PooledThread::join() {
    if (!run_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread not joinable");
    {
        std::unique_lock lock(run_->mutex);
        run_->ended.wait(lock, [&] { return run_->done; });
    }
    run_.reset();
}

void PooledThread::detach() noexcept { run_.reset(); }

}  // namespace fw
