/*
 * Turns the span from a start point to now, on the steady clock or a caller's clock, into whole
 * milliseconds.
 */
#include "utils/elapsed.hpp"

namespace tavrin::utils {
namespace {

std::uint64_t whole_ms(std::chrono::steady_clock::duration span) {
    // Truncates, so 1.9 ms gives 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return whole_ms(std::chrono::steady_clock::now() - start);
}

std::uint64_t elapsed_ms(const fw::Clock& clock, fw::Clock::time_point start) { return whole_ms(clock.now() - start); }

}  // namespace tavrin::utils
