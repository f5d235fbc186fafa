#include "framework/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/panic.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// Collects every panic report; installed for each test and removed after it.
class PanicRecorder {
public:
    PanicRecorder() {
        fw::set_panic_hook([this](const fw::PanicInfo& info) {
            std::lock_guard lock(mutex_);
            reports_.push_back(info);
            changed_.notify_all();
        });
    }
    ~PanicRecorder() { fw::clear_panic_hook(); }
    PanicRecorder(const PanicRecorder&) = delete;
    PanicRecorder& operator=(const PanicRecorder&) = delete;

    std::vector<fw::PanicInfo> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    bool wait_for(std::size_t n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return reports_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<fw::PanicInfo> reports_;
};

// Sets a flag when destroyed, whichever way the task body was left.
struct ExitMark {
    std::atomic<bool>& flag;
    ~ExitMark() { flag = true; }
};

class RuntimeTest : public ::testing::Test {
protected:
    std::shared_ptr<fw::VirtualClock> clock = std::make_shared<fw::VirtualClock>();
    PanicRecorder panics;
};

TEST_F(RuntimeTest, AbortWakesATaskSleepingOnVirtualTimeAtOnce) {
    fw::Runtime runtime(clock);
    std::atomic<bool> slept_through{false};
    std::atomic<bool> left{false};
    auto handle = runtime.spawn("sleeper", [&] {
        ExitMark mark{left};
        fw::this_task::sleep(runtime, 1h);
        slept_through = true;
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    const auto before = clock->now();

    handle.abort();

    // Virtual time never moves here: only the abort can end the sleep.
    ASSERT_TRUE(handle.join());
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(handle.is_aborted());
    EXPECT_TRUE(left);
    EXPECT_FALSE(slept_through);
    EXPECT_EQ(clock->now(), before);
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_TRUE(panics.reports().empty()) << "an aborted task is not a panic";
}

TEST_F(RuntimeTest, AbortEndsTheTaskAtItsNextWaitNotBefore) {
    fw::Runtime runtime(clock);
    std::promise<void> started;
    std::promise<void> aborted;
    std::atomic<bool> saw_abort_flag{false};
    std::atomic<bool> worked_on{false};
    std::atomic<bool> passed_wait{false};
    auto handle = runtime.spawn("worker", [&] {
        started.set_value();
        aborted.get_future().wait();
        // Between waits the task keeps running; it only learns of the abort.
        saw_abort_flag = fw::this_task::is_aborted() && fw::this_task::stop_token().stop_requested();
        worked_on = true;
        fw::this_task::sleep(runtime, 1s);
        passed_wait = true;
    });
    started.get_future().wait();
    handle.abort();
    aborted.set_value();

    ASSERT_TRUE(handle.join());
    EXPECT_TRUE(saw_abort_flag);
    EXPECT_TRUE(worked_on);
    EXPECT_FALSE(passed_wait);
    EXPECT_TRUE(panics.reports().empty());
}

TEST_F(RuntimeTest, CheckAbortThrowsOnlyOnceAborted) {
    fw::Runtime runtime(clock);
    std::promise<void> started;
    std::promise<void> go;
    std::atomic<int> checks_passed{0};
    auto handle = runtime.spawn("checker", [&] {
        fw::this_task::check_abort();
        ++checks_passed;
        started.set_value();
        go.get_future().wait();
        fw::this_task::check_abort();
        ++checks_passed;
    });
    started.get_future().wait();
    handle.abort();
    go.set_value();
    ASSERT_TRUE(handle.join());
    EXPECT_EQ(checks_passed, 1);
}

TEST_F(RuntimeTest, APanickingTaskReachesTheHookWithItsNameAndOthersGoOn) {
    fw::Runtime runtime(clock);
    std::atomic<bool> survivor_done{false};
    auto survivor = runtime.spawn("survivor", [&] {
        fw::this_task::sleep(runtime, 2s);
        survivor_done = true;
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));

    auto doomed = runtime.spawn("doomed", [] { throw std::runtime_error("the disk is full"); });
    ASSERT_TRUE(doomed.join());
    ASSERT_TRUE(panics.wait_for(1));
    const auto reports = panics.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].thread, "doomed");
    EXPECT_EQ(reports[0].message, "the disk is full");
    EXPECT_EQ(doomed.name(), "doomed");

    EXPECT_FALSE(survivor.is_finished());
    clock->advance(2s);
    ASSERT_TRUE(survivor.join());
    EXPECT_TRUE(survivor_done);
    EXPECT_EQ(panics.reports().size(), 1u);
}

TEST_F(RuntimeTest, APanicInATaskCarriesTheRaisingLocation) {
    fw::Runtime runtime(clock);
    const auto line = std::source_location::current().line() + 1;
    auto handle = runtime.spawn("raiser", [] { fw::panic("invariant broken"); });
    ASSERT_TRUE(handle.join());
    ASSERT_TRUE(panics.wait_for(1));
    const auto report = panics.reports().at(0);
    EXPECT_EQ(report.message, "invariant broken");
    ASSERT_TRUE(report.location.has_value());
    EXPECT_EQ(report.location->line, line);
    EXPECT_EQ(std::filesystem::path(report.location->file).filename(), "runtime_test.cpp");
}

TEST_F(RuntimeTest, SpawnBlockingReturnsValuesAndPropagatesExceptions) {
    fw::Runtime runtime(clock, 2);

    auto value = runtime.spawn_blocking([] { return 6 * 7; });
    EXPECT_EQ(value.get(), 42);

    std::atomic<bool> ran{false};
    auto done = runtime.spawn_blocking([&] { ran = true; });
    done.get();
    EXPECT_TRUE(ran);

    auto failing = runtime.spawn_blocking([]() -> std::string { throw std::runtime_error("clipboard busy"); });
    try {
        failing.get();
        ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "clipboard busy");
    }
    // Like a task's, the blocking job's panic went to the hook first.
    ASSERT_TRUE(panics.wait_for(1));
    EXPECT_EQ(panics.reports().at(0).message, "clipboard busy");
}

TEST_F(RuntimeTest, TheBlockingPoolRunsJobsInSubmissionOrder) {
    fw::Runtime runtime(clock, 1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 6; ++i) {
        jobs.push_back(runtime.spawn_blocking([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        }));
    }
    for (auto& job : jobs) job.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RuntimeTest, WaitIdleWaitsForEveryTask) {
    fw::Runtime runtime(clock);
    std::atomic<int> finished{0};
    for (int seconds : {3, 1, 2}) {
        runtime.spawn("timer-" + std::to_string(seconds), [&, seconds] {
            fw::this_task::sleep(runtime, std::chrono::seconds(seconds));
            ++finished;
        });
    }
    ASSERT_TRUE(clock->wait_for_sleepers(3));
    EXPECT_EQ(runtime.running_tasks(), 3u);
    // Nobody moves time: the tasks cannot end, so the wait runs out.
    EXPECT_FALSE(runtime.wait_idle(20ms));

    clock->advance(3s);
    EXPECT_TRUE(runtime.wait_idle());
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(runtime.running_tasks(), 0u);
}

TEST_F(RuntimeTest, DestroyingTheRuntimeAbortsAndJoinsEveryTask) {
    std::atomic<bool> first_left{false};
    std::atomic<bool> second_left{false};
    std::atomic<bool> any_slept_through{false};
    fw::TaskHandle first;
    fw::TaskHandle second;
    {
        fw::Runtime runtime(clock);
        first = runtime.spawn("first", [&] {
            ExitMark mark{first_left};
            fw::this_task::sleep(runtime, 1h);
            any_slept_through = true;
        });
        second = runtime.spawn("second", [&] {
            ExitMark mark{second_left};
            fw::this_task::sleep(runtime, 2h);
            any_slept_through = true;
        });
        ASSERT_TRUE(clock->wait_for_sleepers(2));
    }
    EXPECT_TRUE(first_left);
    EXPECT_TRUE(second_left);
    EXPECT_FALSE(any_slept_through);
    EXPECT_TRUE(first.is_finished());
    EXPECT_TRUE(second.is_finished());
    EXPECT_TRUE(panics.reports().empty());
}

TEST_F(RuntimeTest, ATaskMayDropTheLastReferenceToItsRuntime) {
    auto runtime = std::make_shared<fw::Runtime>(clock);
    std::promise<void> release;
    auto handle = runtime->spawn("owner", [keep = runtime, gate = release.get_future().share()] { gate.wait(); });
    std::weak_ptr<fw::Runtime> watch = runtime;
    runtime.reset();
    release.set_value();
    // The runtime goes down on its own task's thread when the body's captures are released.
    ASSERT_TRUE(handle.join());
    EXPECT_TRUE(watch.expired());
}

// Threads of this process whose name starts with `prefix` (a task names its thread).
std::size_t threads_named(const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
    }
    return count;
}

// Tasks one after another share the thread the first one started; none is left once the
// runtime has gone.
TEST_F(RuntimeTest, FinishedTasksDoNotLeaveThreadsBehind) {
    {
        fw::Runtime runtime(clock);
        for (int i = 0; i < 40; ++i) {
            auto handle = runtime.spawn("short-" + std::to_string(i), [] {});
            ASSERT_TRUE(handle.join());
        }
        ASSERT_TRUE(runtime.wait_idle());
        EXPECT_LE(threads_named("short-"), 1u);
    }
    // A joined thread may still be listed for a moment while the kernel reaps it.
    EXPECT_TRUE(tavrin::test::eventually([] { return threads_named("short-") == 0; }, std::chrono::seconds(5)))
        << threads_named("short-") << " task threads left";
}

TEST_F(RuntimeTest, ATaskOnAReusedThreadHasItsOwnNameAndAbortState) {
    fw::Runtime runtime(clock);
    auto first = runtime.spawn("first-task", [] {});
    ASSERT_TRUE(first.join());
    first.abort();
    std::promise<std::pair<std::string, bool>> seen;
    runtime.spawn("second-task", [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value({name, fw::this_task::is_aborted()});
    });
    const auto [name, aborted] = seen.get_future().get();
    EXPECT_EQ(name, "second-task");
    EXPECT_FALSE(aborted);
}

// ---- the bounded pool

// A gate tasks block on where the runtime cannot see it (no sleep, join or Waiting scope).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What the tasks of a test did, in order.
class Started {
public:
    void add(int n) {
        std::lock_guard lock(mutex_);
        order_.push_back(n);
    }
    std::vector<int> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::size_t count() const { return order().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<int> order_;
};

constexpr auto kNoStall = std::chrono::milliseconds(std::chrono::hours(1));

// Busy tasks beyond the limit wait in the queue and start in spawn order as places free.
TEST_F(RuntimeTest, NoMoreBusyTasksRunAtOnceThanTheLimitAndTheRestStartInSpawnOrder) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{3, 16, kNoStall});
    std::vector<std::unique_ptr<Gate>> gates;
    Started started;
    std::vector<fw::TaskHandle> tasks;
    for (int n = 0; n < 8; ++n) {
        gates.push_back(std::make_unique<Gate>());
        tasks.push_back(runtime.spawn("busy-" + std::to_string(n), [&, n, gate = gates.back().get()] {
            started.add(n);
            gate->pass();
        }));
    }
    ASSERT_TRUE(tavrin::test::eventually([&] { return started.count() == 3; }));
    for (int n = 0; n < 8; ++n) {
        // Nothing more starts until a place frees, and then exactly one.
        EXPECT_EQ(started.count(), static_cast<std::size_t>(std::min(n + 3, 8)));
        EXPECT_LE(runtime.task_threads(), 3u);
        gates[n]->open();
        ASSERT_TRUE(tasks[n].join());
        ASSERT_TRUE(tavrin::test::eventually([&] { return started.count() == std::min<std::size_t>(n + 4, 8); }));
    }
    // The first three start side by side; each later one after the one before it.
    auto order = started.order();
    std::sort(order.begin(), order.begin() + 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Tasks that wait (a sleep, a join) give their place up: with one place, tasks that wait for
// tasks queued behind them still get them run.
TEST_F(RuntimeTest, TasksWaitingForTasksStillInTheQueueDoNotHoldThemUp) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{1, 16, kNoStall});
    std::atomic<int> done{0};
    std::vector<fw::TaskHandle> sleepers;
    for (int n = 0; n < 6; ++n) {
        sleepers.push_back(runtime.spawn("sleeper-" + std::to_string(n), [&] {
            fw::this_task::sleep(runtime, 1s);
            ++done;
        }));
    }
    // Every sleeper is asleep at once, and a task behind them runs and joins one behind it.
    ASSERT_TRUE(clock->wait_for_sleepers(6));
    std::promise<fw::TaskHandle> later;
    auto joiner = runtime.spawn("joiner", [&] {
        const fw::TaskHandle behind = later.get_future().get();
        EXPECT_TRUE(behind.join(5s));
        ++done;
    });
    later.set_value(runtime.spawn("behind", [&] { ++done; }));
    ASSERT_TRUE(joiner.join());
    EXPECT_EQ(done, 2);
    clock->advance(1s);
    ASSERT_TRUE(runtime.wait_idle());
    EXPECT_EQ(done, 8);
}

// A task blocked where the runtime cannot see it (a condition, another thread's answer) is taken
// to be waiting once it has run past the stall limit: the task it waits for is run.
TEST_F(RuntimeTest, ATaskBlockedOutOfSightStopsCountingAfterTheStallLimit) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{1, 4, 20ms});
    Gate gate;
    auto waiting = runtime.spawn("waits-unseen", [&] { gate.pass(); });
    auto opener = runtime.spawn("opener", [&] { gate.open(); });
    EXPECT_TRUE(opener.join(5s)) << "the task behind the blocked one never ran";
    EXPECT_TRUE(waiting.join(5s));
}

TEST_F(RuntimeTest, AWaitingScopeGivesThePlaceUpAtOnceAndTakesItBack) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{1, 4, kNoStall});
    Gate gate;
    Started started;
    auto waiting = runtime.spawn("waits-said", [&] {
        {
            const fw::this_task::Waiting said;
            gate.pass();
        }
        started.add(1);
    });
    auto opener = runtime.spawn("opener", [&] {
        started.add(0);
        gate.open();
    });
    ASSERT_TRUE(opener.join(5s));
    ASSERT_TRUE(waiting.join(5s));
    EXPECT_EQ(started.order(), (std::vector<int>{0, 1}));
}

// However many tasks block, no more threads start than the limit; the rest wait their turn.
TEST_F(RuntimeTest, NoMoreThreadsStartThanTheLimit) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{2, 4, 1ms});
    Gate gate;
    std::atomic<int> passed{0};
    for (int n = 0; n < 12; ++n) {
        runtime.spawn("blocked-" + std::to_string(n), [&] {
            gate.pass();
            ++passed;
        });
    }
    ASSERT_TRUE(tavrin::test::eventually([&] { return runtime.task_threads() == 4; }));
    EXPECT_EQ(runtime.task_threads(), 4u);
    EXPECT_EQ(passed, 0);
    gate.open();
    ASSERT_TRUE(runtime.wait_idle());
    EXPECT_EQ(passed, 12);
    EXPECT_LE(runtime.task_threads(), 4u);
}

// A flood of short tasks runs on the running limit's threads, never one thread per task.
TEST_F(RuntimeTest, AFloodOfShortTasksStaysOnThePoolsThreads) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{4, 64, 10s});
    std::atomic<int> ran{0};
    std::size_t most_threads = 0;
    for (int n = 0; n < 5000; ++n) {
        runtime.spawn("short", [&] { ++ran; });
        most_threads = std::max(most_threads, runtime.task_threads());
    }
    ASSERT_TRUE(runtime.wait_idle());
    EXPECT_EQ(ran, 5000);
    EXPECT_LE(most_threads, 4u);
}

// An abort reaches a task still in the queue: it ends there without running.
TEST_F(RuntimeTest, ATaskAbortedInTheQueueEndsWithoutRunning) {
    fw::Runtime runtime(clock, 1, fw::RuntimeLimits{1, 4, kNoStall});
    Gate gate;
    std::atomic<bool> queued_ran{false};
    auto busy = runtime.spawn("busy", [&] { gate.pass(); });
    auto queued = runtime.spawn("queued", [&] { queued_ran = true; });
    EXPECT_FALSE(queued.is_finished());
    queued.abort();
    gate.open();
    ASSERT_TRUE(busy.join());
    ASSERT_TRUE(queued.join());
    EXPECT_FALSE(queued_ran);
}

// Destroyed with tasks still queued behind busy ones: every task is aborted and signs off.
TEST_F(RuntimeTest, DestroyingTheRuntimeEndsQueuedTasksToo) {
    std::vector<fw::TaskHandle> tasks;
    std::atomic<int> bodies_ran{0};
    {
        fw::Runtime runtime(clock, 1, fw::RuntimeLimits{2, 4, kNoStall});
        for (int n = 0; n < 10; ++n) {
            tasks.push_back(runtime.spawn("sleeper-" + std::to_string(n), [&] {
                ++bodies_ran;
                fw::this_task::sleep(runtime, 1h);
            }));
        }
        ASSERT_TRUE(clock->wait_for_sleepers(4));
    }
    for (const auto& task : tasks) EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(bodies_ran, 4) << "a task queued at the shutdown runs no body";
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ThisTaskTest, OutsideATaskNothingIsEverAborted) {
    EXPECT_FALSE(fw::this_task::stop_token().stop_possible());
    EXPECT_FALSE(fw::this_task::is_aborted());
    EXPECT_NO_THROW(fw::this_task::check_abort());

    fw::Runtime runtime(std::make_shared<fw::VirtualClock>());
    std::promise<bool> inside;
    runtime.spawn("probe", [&] { inside.set_value(fw::this_task::stop_token().stop_possible()); });
    EXPECT_TRUE(inside.get_future().get());
}

TEST(RwLockTest, ReadsSeeTheLastWrite) {
    fw::RwLock<std::vector<int>> lock(std::vector<int>{1});
    lock.write([](std::vector<int>& values) { values.push_back(2); });
    EXPECT_EQ(lock.read([](const std::vector<int>& values) { return values.size(); }), 2u);
}

}  // namespace
