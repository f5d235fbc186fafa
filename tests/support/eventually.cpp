/*
 * Polls a condition in real time until it holds or a deadline passes.
 */
#include "support/eventually.hpp"

#include <thread>

namespace tavrin::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::microseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    // One last check after the deadline counts a condition that became true during the final
    // sleep.
    return condition();
}

}  // namespace tavrin::test
