/*
 * Checks the two clocks of the framework. A VirtualClock moves only when advance() is called, and
 * it wakes each sleeper whose deadline has been reached, in deadline order. wait_for_sleepers lets
 * a test hold off until its threads are really asleep before it advances. Both clocks end a sleep
 * with false when its stop token is stopped, and with true when the deadline passes.
 */
#include "framework/clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The names of the sleepers that woke, in the order they woke.
class WakeLog {
public:
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
        // notify_all under the lock, so any waiter recounts after each new name.
        changed_.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Waits at most 5 real seconds and returns what came either way. A missing wake shows up
        // as a shorter vector that fails the comparison, not as a hang.
        changed_.wait_for(lock, 5s, [&] { return names_.size() >= n; });
        return names_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

TEST(VirtualClockTest, SleepersWakeInDeadlineOrderAndNotBefore) {
    fw::VirtualClock clock;
    const auto start = clock.now();
    WakeLog woke;
    std::vector<std::jthread> sleepers;
    // Started as third, first, second, so the wake order has to come from the deadlines and not
    // from the order the threads began.
    for (auto [name, delay] : {std::pair{"third", 3s}, std::pair{"first", 1s}, std::pair{"second", 2s}}) {
        sleepers.emplace_back([&clock, &woke, name = std::string(name), deadline = start + delay] {
            if (clock.sleep_until(deadline, {})) woke.add(name);
        });
    }
    // Advancing before all three threads are asleep would let a late sleeper find its deadline
    // already passed, which would spoil the counts below.
    ASSERT_TRUE(clock.wait_for_sleepers(3));

    clock.advance(999ms);
    EXPECT_EQ(clock.sleepers(), 3u);
    // Reaching the deadline exactly is enough: 999 ms plus 1 ms wakes the one-second sleeper.
    clock.advance(1ms);
    EXPECT_EQ(woke.wait_for(1), (std::vector<std::string>{"first"}));

    clock.advance(999ms);
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1ms);
    EXPECT_EQ(woke.wait_for(2), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(clock.sleepers(), 1u);

    clock.advance(1s);
    EXPECT_EQ(woke.wait_for(3), (std::vector<std::string>{"first", "second", "third"}));
    // 999 + 1 + 999 + 1 + 1000 ms adds up to exactly the three seconds advanced.
    EXPECT_EQ(clock.now() - start, 3s);
}

TEST(VirtualClockTest, OneLargeStepWakesEveryPassedDeadline) {
    fw::VirtualClock clock;
    WakeLog woke;
    std::vector<std::jthread> sleepers;
    for (auto delay : {5s, 1s, 3s}) {
        sleepers.emplace_back([&clock, &woke, delay] {
            if (clock.sleep_for(delay, {})) woke.add("woke");
        });
    }
    ASSERT_TRUE(clock.wait_for_sleepers(3));
    // One step of 4 s passes the 1 s and 3 s deadlines together, and the 5 s sleeper needs one
    // more second.
    clock.advance(4s);
    EXPECT_EQ(woke.wait_for(2).size(), 2u);
    clock.advance(1s);
    EXPECT_EQ(woke.wait_for(3).size(), 3u);
    // Clearing joins every thread, all of them already woken, so none is left counted as a
    // sleeper.
    sleepers.clear();
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClockTest, TimeStandsStillUntilAdvanced) {
    fw::VirtualClock a;
    fw::VirtualClock b;
    EXPECT_EQ(a.now(), b.now()) << "every virtual clock starts at the same epoch";
    const auto start = a.now();
    // Two real milliseconds pass, and the virtual time does not move.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(a.now(), start);
    a.advance(1500ms);
    EXPECT_EQ(a.now() - start, 1500ms);
    // A deadline already reached needs no advance.
    EXPECT_TRUE(a.sleep_until(start + 1s, {}));
    EXPECT_TRUE(a.sleep_for(0s, {}));
}

TEST(VirtualClockTest, AStopRequestWakesASleeperWithFalse) {
    fw::VirtualClock clock;
    std::stop_source stop;
    std::promise<bool> result;
    // An hour of virtual time is never advanced, so only the stop request can end this sleep.
    std::jthread sleeper([&] { result.set_value(clock.sleep_for(1h, stop.get_token())); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    EXPECT_FALSE(result.get_future().get());
    sleeper.join();
    // A stopped sleeper is no longer counted.
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClockTest, AnAlreadyStoppedTokenDoesNotSleepAtAll) {
    fw::VirtualClock clock;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClockTest, WaitingForSleepersRunsOutWhenNobodySleeps) {
    fw::VirtualClock clock;
    // Zero sleepers is met at once. Asking for one with nobody asleep runs out after 10 ms.
    EXPECT_TRUE(clock.wait_for_sleepers(0, 1ms));
    EXPECT_FALSE(clock.wait_for_sleepers(1, 10ms));
}

TEST(SystemClockTest, AStopRequestEndsALongSleep) {
    fw::SystemClock clock;
    std::stop_source stop;
    std::promise<void> about_to_sleep;
    std::promise<bool> result;
    std::jthread sleeper([&] {
        // The stop may land before or during the real sleep, and either way the result has to be
        // false.
        about_to_sleep.set_value();
        result.set_value(clock.sleep_for(1h, stop.get_token()));
    });
    about_to_sleep.get_future().wait();
    stop.request_stop();
    EXPECT_FALSE(result.get_future().get());
}

TEST(SystemClockTest, APassedDeadlineReturnsTrueAtOnce) {
    fw::SystemClock clock;
    EXPECT_TRUE(clock.sleep_until(clock.now() - 1s, {}));
    EXPECT_TRUE(clock.sleep_for(1ms, {}));
    std::stop_source stop;
    stop.request_stop();
    // A stopped token returns false at once instead of sleeping the hour.
    EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
}

}  // namespace
