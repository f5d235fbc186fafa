#pragma once
// Real-time waits for what another thread or process does: a condition with a deadline, never a
// fixed sleep.
#include <chrono>
#include <functional>

namespace tavrin::test {

// Polls `condition` until it holds (true) or `timeout` has passed (false, after one last look).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::microseconds poll = std::chrono::milliseconds(1));

}  // namespace tavrin::test
