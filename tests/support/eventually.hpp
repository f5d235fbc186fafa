#pragma once
// Real-time waits for what another thread or process does: a condition with a deadline, never a
// fixed sleep.
#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::test {

// Polls `condition` until it holds (true) or `timeout` has passed (false, after one last look).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace tavrin::test
