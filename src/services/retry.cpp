#include "services/retry.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"

namespace tavrin::services {

fw::Clock::duration backoff_delay(fw::Clock::duration base, std::uint32_t attempt) {
    if (base <= fw::Clock::duration::zero()) return fw::Clock::duration::zero();
    const auto doublings = attempt == 0 ? 0u : attempt - 1;
    auto delay = base;
    for (std::uint32_t i = 0; i < doublings; ++i) {
        if (delay > fw::Clock::duration::max() / 2) return fw::Clock::duration::max();
        delay *= 2;
    }
    return delay;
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
