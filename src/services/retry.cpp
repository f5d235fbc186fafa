/*
 * Computes the doubling delays that retry_with_backoff waits between attempts, renders a duration
 * as the short text its log lines show, and builds the log entries and the final error of a retry
 * loop that gave up. duration_debug_text picks the largest unit the value reaches, and
 * decimal_with_unit writes the value in that unit.
 */
#include "services/retry.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"

namespace tavrin::services {
namespace {

// "<integer>[.<fraction without trailing zeros>]<unit>"; `scale` is the value of one unit
// in the fraction's own steps (for example 1'000'000 ns for milliseconds).
std::string decimal_with_unit(std::uint64_t value, std::uint64_t scale, const char* unit) {
    // Example: value 1'500'000'000 with scale 1'000'000'000 gives "1" here and a fraction of
    // 500'000'000. The loop then emits the digit 5, the fraction becomes zero and the loop stops,
    // so the result is "1.5s".
    std::string text = std::to_string(value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction != 0) {
        text += '.';
        // Leading zeros of the fraction are kept. For 1'050 ns at scale 1'000 the fraction is 50:
        // step 100 emits '0' and step 10 emits '5', giving "1.05µs".
        for (std::uint64_t step = scale / 10; fraction != 0 && step != 0; step /= 10) {
            text += static_cast<char>('0' + fraction / step);
            fraction %= step;
        }
    }
    return text + unit;
}

}  // namespace

fw::Clock::duration backoff_delay(fw::Clock::duration base, std::uint32_t attempt) {
    if (base <= fw::Clock::duration::zero()) return fw::Clock::duration::zero();
    // Attempts 0 and 1 both wait the base itself. Attempt 3 doubles twice, so a 500 ms base waits
    // 2 s.
    const auto doublings = attempt == 0 ? 0u : attempt - 1;
    auto delay = base;
    for (std::uint32_t i = 0; i < doublings; ++i) {
        // The check runs before doubling, so the multiplication cannot overflow; once past half
        // the maximum, the delay saturates at max.
        if (delay > fw::Clock::duration::max() / 2) return fw::Clock::duration::max();
        delay *= 2;
    }
    return delay;
}

std::string duration_debug_text(fw::Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A negative duration prints as "0ns".
    const auto nanos = ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
    if (nanos >= 1'000'000'000) return decimal_with_unit(nanos, 1'000'000'000, "s");
    if (nanos >= 1'000'000) return decimal_with_unit(nanos, 1'000'000, "ms");
    if (nanos >= 1'000) return decimal_with_unit(nanos, 1'000, "µs");
    return std::to_string(nanos) + "ns";
}

namespace retry_detail {

void log_retrying(std::uint32_t attempt, const std::string& error, fw::Clock::duration delay) {
    fw::log::info(kRetryLogTarget, "Attempt {} failed: {}. Retrying in {}...", attempt, error,
                  duration_debug_text(delay));
}

void log_gave_up(std::uint32_t attempts, const std::string& error) {
    fw::log::warn(kRetryLogTarget, "Operation failed after {} attempts: {}", attempts, error);
}

fw::Error gave_up(const fw::Error& last, std::uint32_t attempts) {
    return fw::err(last.code, fmt::format("{} (after {} attempts)", last.message, attempts));
}

}  // namespace retry_detail

}  // namespace tavrin::services
