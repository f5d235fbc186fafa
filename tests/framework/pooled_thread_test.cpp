/*
 * Checks how fw::PooledThread hands work to threads. A join waits for the body and for its
 * captures to be destroyed. The thread is then parked, and later work reuses it under the new
 * work's name. Work running at the same time gets separate threads, and its callable may be
 * move-only. Detached work keeps running, and a throwing body reaches the panic hook without
 * stopping later work. A forked child, which has none of the parent's parked threads, must still
 * run its work.
 */
#include "framework/pooled_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/panic.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

std::string this_thread_name() {
    char name[16] = {};
    // Linux caps a thread name at 15 characters plus the terminator, so longer names come back cut
    // short; every name read here fits.
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(PooledThreadTest, WorkAfterAJoinRunsOnAThreadAlreadyThereUnderItsOwnName) {
    // Another test's detached work ending meanwhile may park a thread of its own in between.
    std::set<std::thread::id> threads;
    std::string name;
    for (int round = 0; round < 10; ++round) {
        std::thread::id id;
        fw::PooledThread thread("work-" + std::to_string(round), [&] {
            id = std::this_thread::get_id();
            name = this_thread_name();
        });
        thread.join();
        EXPECT_FALSE(thread.joinable());
        EXPECT_EQ(name, "work-" + std::to_string(round));
        threads.insert(id);
    }
    // Each round joins before the next starts, so its thread is already parked when the next
    // round's work needs one. Ten rounds should therefore share one thread, or two when another
    // test's thread is parked in between.
    EXPECT_LE(threads.size(), 2u);
    // The body never ran on the thread that called join.
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST(PooledThreadTest, AJoinReturnsOnceTheBodyHasEndedAndItsCapturesAreGone) {
    auto resource = std::make_shared<int>(7);
    std::weak_ptr<int> watch = resource;
    std::atomic<bool> ended{false};
    fw::PooledThread thread("slow-work", [held = std::move(resource), &ended] {
        std::this_thread::sleep_for(50ms);
        ended = true;
    });
    thread.join();

    EXPECT_TRUE(ended);
    // The body held the last owner of the int, so an expired watch shows the captures were
    // destroyed before join returned.
    EXPECT_TRUE(watch.expired());
}

TEST(PooledThreadTest, WorkRunningAtOnceGetsThreadsOfItsOwnAndMayBeMoveOnly) {
    // Each body waits until both run: on one shared thread they never would.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::atomic<int> met{0};
    auto meet = [&](std::unique_ptr<int> token) {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        // The predicate form returns false after five seconds without both bodies running, so met
        // counts only a body that saw the other one running. The token check shows the move-only
        // capture arrived intact.
        if (changed.wait_for(lock, 5s, [&] { return running == 2; }) && token) ++met;
    };
    fw::PooledThread one("one", [meet, token = std::make_unique<int>(1)]() mutable { meet(std::move(token)); });
    fw::PooledThread two("two", [meet, token = std::make_unique<int>(2)]() mutable { meet(std::move(token)); });
    one.join();
    two.join();

    EXPECT_EQ(met, 2);
}

TEST(PooledThreadTest, ADetachedBodyRunsOnAndAPanicEndsOnlyItsWork) {
    std::promise<fw::PanicInfo> reported;
    fw::set_panic_hook([&](const fw::PanicInfo& info) { reported.set_value(info); });
    std::promise<void> released;
    std::promise<bool> finished;
    fw::PooledThread detached("detached", [gate = released.get_future().share(), &finished] {
        // Sets true only if the gate opens within five seconds; the body has been detached by
        // then, so no join is waiting on it.
        finished.set_value(gate.wait_for(5s) == std::future_status::ready);
    });
    detached.detach();
    EXPECT_FALSE(detached.joinable());
    released.set_value();
    auto done = finished.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());

    fw::PooledThread failing("failing", [] { throw std::runtime_error("broken work"); });
    failing.join();
    auto report = reported.get_future();
    ASSERT_EQ(report.wait_for(5s), std::future_status::ready);
    const fw::PanicInfo info = report.get();
    // The hook is removed before the checks so later tests do not report into this promise.
    fw::clear_panic_hook();
    EXPECT_EQ(info.message.value_or(""), "broken work");
    // The report names the PooledThread's name as the thread.
    EXPECT_EQ(info.thread, "failing");

    bool ran = false;
    // Work started after a panic still gets a thread and runs.
    fw::PooledThread next("next", [&] { ran = true; });
    next.join();
    EXPECT_TRUE(ran);
}

// The parent's parked threads do not exist in a forked child: work started there must get a
// thread of its own.
TEST(PooledThreadProcessTest, AForkedChildRunsItsWorkOnThreadsOfItsOwn) {
    // Leaves a parked thread in the parent before the fork, so the child inherits the pool's
    // record of it but not the thread.
    fw::PooledThread warm("warm", [] {});
    warm.join();

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<bool> ran{false};
        fw::PooledThread thread("in-child", [&] { ran = true; });
        thread.join();
        // _exit skips the test framework's teardown in the child; exit status 0 means the body
        // ran.
        _exit(ran ? 0 : 1);
    }
    int status = -1;
    // Polls with WNOHANG so a child stuck waiting for a parent's thread cannot hang the test;
    // after ten seconds it is killed and reaped.
    const bool ended = tavrin::test::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child's work never ran";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
