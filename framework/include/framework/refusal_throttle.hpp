#pragma once
// How often refused outside messages are logged (a page's bridge messages, lines on the
// single-instance socket): a sender can send thousands a second, and each would otherwise be a
// line. The first refusal after a quiet second is logged, with the count of those held back
// since the last line. One thread at a time.
#include <chrono>
#include <cstddef>
#include <optional>

namespace fw {

class RefusalThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

    // A refusal at `now`: how many were held back before it when it gets a line, nothing when
    // it is held back itself.
    std::optional<std::size_t> admit(Clock::time_point now) {
        if (last_line_ && now - *last_line_ < interval_) {
            ++held_;
            return std::nullopt;
        }
        last_line_ = now;
        const std::size_t held = held_;
        held_ = 0;
        return held;
    }

private:
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_line_;
    std::size_t held_ = 0;
};

}  // namespace fw
