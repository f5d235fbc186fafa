#pragma once
// How often something outside may make us act (a page's notifications): at most `burst` at
// once and `per_second` a second over time, a token bucket on the caller's clock. One thread at
// a time.
#include <algorithm>
#include <chrono>
#include <optional>

#include "framework/clock.hpp"

namespace fw {

class RateLimit {
public:
    RateLimit(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}

    // Whether one more may go at `now`.
    bool admit(Clock::time_point now) {
        if (last_) {
            const double elapsed = std::chrono::duration<double>(now - *last_).count();
            tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * per_second_);
        }
        last_ = now;
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    double per_second_;
    double burst_;
    double tokens_;
    std::optional<Clock::time_point> last_;
};

}  // namespace fw
