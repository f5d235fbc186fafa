#pragma once
// Time source for every sleep and timer, so tests can run the 3 s and 2.5 s windows on
// virtual time, deterministically.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace fw {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Sleeps until the deadline; false when the stop token fired first.
    virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;
    bool sleep_for(duration d, std::stop_token stop) { return sleep_until(now() + d, std::move(stop)); }
};

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_until(time_point deadline, std::stop_token stop) override;
};

// Time moves only when a test advances it; sleepers wake when their deadline is passed.
class VirtualClock final : public Clock {
public:
    time_point now() const override;
    bool sleep_until(time_point deadline, std::stop_token stop) override;

    void advance(duration d);
    // Blocks (in real time, bounded) until at least n threads sleep on this clock.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;
    std::size_t sleepers() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    time_point now_{};
    std::size_t sleepers_ = 0;
};

}  // namespace fw
