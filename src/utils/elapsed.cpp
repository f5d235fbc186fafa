#include "utils/elapsed.hpp"

#include <string>

namespace tavrin::utils {
namespace {

// "<integer>[.<fraction without trailing zeros>]<unit>"; `scale` is the value of one unit
// in the fraction's own steps (for example 1'000'000 ns for milliseconds).
std::string decimal_with_unit(std::uint64_t value, std::uint64_t scale, const char* unit) {
    std::string text = std::to_string(value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction != 0) {
        text += '.';
        for (std::uint64_t step = scale / 10; fraction != 0 && step != 0; step /= 10) {
            text += static_cast<char>('0' + fraction / step);
            fraction %= step;
        }
    }
    return text + unit;
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration span) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return whole_ms(std::chrono::steady_clock::now() - start);
}

std::uint64_t elapsed_ms(const fw::Clock& clock, fw::Clock::time_point start) { return whole_ms(clock.now() - start); }

std::string duration_debug_text(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const auto nanos = ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
    if (nanos >= 1'000'000'000) return decimal_with_unit(nanos, 1'000'000'000, "s");
    if (nanos >= 1'000'000) return decimal_with_unit(nanos, 1'000'000, "ms");
    if (nanos >= 1'000) return decimal_with_unit(nanos, 1'000, "µs");
    return std::to_string(nanos) + "ns";
}

}  // namespace tavrin::utils
