#pragma once
// What becomes of a page whose web process has ended: it is loaded again at once, and after a
// back-off once its process has ended more than three times within a minute, so a page that
// ends every process it runs in is neither given up for the run nor loaded again in a loop.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace fw::gtk {

struct ReloadBackoff {
    // The first wait after too many ends, and every later one while the ends go on.
    std::chrono::milliseconds first{std::chrono::minutes(1)};
    std::chrono::milliseconds later{std::chrono::minutes(5)};
};

// One window's ends, main thread only.
class ProcessEnds {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kEndsBeforeBackingOff = 3;
    static constexpr std::chrono::seconds kWindow{60};

    explicit ProcessEnds(ReloadBackoff backoff) : backoff_(backoff) {}

    // An end at `now`: how long the page waits before it is loaded again (zero: at once).
    std::chrono::milliseconds record(Clock::time_point now);

private:
    ReloadBackoff backoff_;
    std::deque<Clock::time_point> ends_;
    std::optional<Clock::time_point> last_end_;
    // Back-offs in a row: the first waits `first`, the rest `later`.
    std::size_t backoffs_ = 0;
};

// What the windows of one backend share about their pages' recovery (main thread only).
struct PageRecovery {
    ReloadBackoff backoff;
    // True once the program is ending: a web process that ends then is no crash and brings
    // nothing back.
    std::function<bool()> shutting_down;
    // Called at each back-off, with the wait: the backend tells the user once per run.
    std::function<void(std::chrono::milliseconds wait)> pages_keep_ending;
};

}  // namespace fw::gtk
