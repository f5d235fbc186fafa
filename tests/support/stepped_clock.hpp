#pragma once
// Virtual time that a test moves from one sleeper's deadline to the next, so every wait of the
// code under test ends exactly on its own deadline, in order, without real waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "framework/clock.hpp"

namespace tavrin::test_support {

class SteppedClock final : public fw::Clock {
public:
    static constexpr std::chrono::seconds kRealDeadline{10};

    time_point now() const override { return inner_.now(); }

    bool sleep_until(time_point deadline, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            deadlines_.insert(deadline);
            ++sleepers_begun_;
        }
        changed_.notify_all();
        const bool slept = inner_.sleep_until(deadline, std::move(stop));
        {
            std::lock_guard lock(mutex_);
            deadlines_.erase(deadlines_.find(deadline));
        }
        changed_.notify_all();
        return slept;
    }

    // Advances to the earliest deadline still ahead, once there is one; false when none came
    // within the (real) timeout.
    bool step(std::chrono::milliseconds real_timeout = std::chrono::milliseconds(5)) {
        std::unique_lock lock(mutex_);
        std::optional<time_point> next;
        changed_.wait_for(lock, real_timeout, [&] {
            next = earliest_ahead();
            return next.has_value();
        });
        if (!next) return false;
        inner_.advance(*next - inner_.now());
        return true;
    }

    // Steps until `done` holds; false when it did not within the real deadline. `done` is asked
    // again once the next deadline is known, and time moves only when no sleeper came since: a
    // sleeper that begins after `done` came true (a delayed reset of the state waited for) is
    // never woken before the caller has seen that state.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds real_deadline = kRealDeadline) {
        const auto give_up = std::chrono::steady_clock::now() + real_deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::optional<time_point> next;
            std::uint64_t seen = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(5), [&] {
                    next = earliest_ahead();
                    return next.has_value();
                });
                seen = sleepers_begun_;
            }
            if (!next || done()) continue;
            std::lock_guard lock(mutex_);
            if (sleepers_begun_ == seen && earliest_ahead() == next) inner_.advance(*next - inner_.now());
        }
        return true;
    }

    // Moves time on by exactly `d`, waking every sleeper whose deadline it passes.
    void advance(duration d) { inner_.advance(d); }

    // Waits (real time) until someone sleeps with a deadline ahead.
    bool wait_for_sleeper(std::chrono::milliseconds real_timeout = kRealDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, real_timeout, [&] { return earliest_ahead().has_value(); });
    }

private:
    std::optional<time_point> earliest_ahead() const {
        const auto current = inner_.now();
        for (const auto deadline : deadlines_) {
            if (deadline > current) return deadline;
        }
        return std::nullopt;
    }

    fw::VirtualClock inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<time_point> deadlines_;
    std::uint64_t sleepers_begun_ = 0;
};

}  // namespace tavrin::test_support
