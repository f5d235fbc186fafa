#pragma once
// Runs a fallible operation again after a failure, waiting longer before each new attempt.
// The waits go through the runtime's clock, so they follow virtual time in tests and end at
// once when the calling task is aborted.
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace tavrin::services {

inline constexpr const char* kRetryLogTarget = "tavrin_app_lib::services::retry";

struct RetryConfig {
    // Retries after the first attempt.
    std::uint32_t max_retries = 0;
    fw::Clock::duration base_delay{};
};

// The delay before the attempt that follows failed attempt `attempt` (1-based):
// base × 2^(attempt − 1), held at the longest representable duration instead of overflowing.
fw::Clock::duration backoff_delay(fw::Clock::duration base, std::uint32_t attempt);

// A duration the way the logs show it: "500ms", "1s", "1.5s", "250µs", "0ns".
std::string duration_debug_text(fw::Clock::duration d);

namespace retry_detail {

void log_retrying(std::uint32_t attempt, const std::string& error, fw::Clock::duration delay);
void log_gave_up(std::uint32_t attempts, const std::string& error);
// The last attempt's error, its message followed by " (after <n> attempts)".
fw::Error gave_up(const fw::Error& last, std::uint32_t attempts);

}  // namespace retry_detail

// Calls `operation` (a callable returning an fw::Result) until it succeeds or max_retries
// retries have failed too. Every failure is retried alike, whatever its code; a final failure
// answers the last attempt's error, its code unchanged and its message followed by
// " (after <n> attempts)". Throws fw::TaskAborted when the calling task is aborted during a wait.
template <class Operation>
auto retry_with_backoff(fw::Runtime& runtime, const RetryConfig& config, Operation&& operation)
    -> std::decay_t<std::invoke_result_t<Operation&>> {
    std::uint32_t attempts = 0;
    while (true) {
        ++attempts;
        auto outcome = operation();
        if (outcome.ok()) return outcome;
        if (attempts > config.max_retries) {
            retry_detail::log_gave_up(attempts, outcome.error());
            return retry_detail::gave_up(outcome.failure(), attempts);
        }
        const auto delay = backoff_delay(config.base_delay, attempts);
        retry_detail::log_retrying(attempts, outcome.error(), delay);
        fw::this_task::sleep(runtime, delay);
    }
}

}  // namespace tavrin::services
