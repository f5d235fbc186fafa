#pragma once
// Time spans as the log's timing lines and performance records write them.
#include <chrono>
#include <cstdint>

#include "framework/clock.hpp"

namespace tavrin::utils {

// Whole milliseconds from `start` to now on the steady clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
// Whole milliseconds from `start` to now on `clock`, so a virtual clock's span is logged too.
std::uint64_t elapsed_ms(const fw::Clock& clock, fw::Clock::time_point start);

}  // namespace tavrin::utils
