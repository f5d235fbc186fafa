#pragma once
// Runs a fallible operation again after a failure, waiting longer before each new attempt.
// The waits go through the runtime's clock, so they follow virtual time in tests and end at
// once when the calling task is aborted.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/runtime.hpp"
#include "utils/elapsed.hpp"

namespace tavrin::services {

inline constexpr const char* kRetryLogTarget = "tavrin_app_lib::services::retry";

struct RetryConfig {
    // Retries after the first attempt.
    std::uint32_t max_retries = 0;
    fw::Clock::duration base_delay{};
};

struct RetryError {
    // The display text of the last attempt's error.
    std::string last_error;
    std::uint32_t attempts = 0;

    // "<last error> (after <n> attempts)"
    std::string to_string() const;
};

// The operation's value, or the RetryError of its last failed attempt. With an error type E
// the last attempt's own error is kept too, so the caller can tell failures apart by their
// kind rather than by the words of their text; RetryResult<T> (E = void) keeps only the text.
template <class T, class E = void>
class RetryResult {
    using Last = std::conditional_t<std::is_void_v<E>, std::monostate, E>;
    struct Failure {
        RetryError error;
        Last last;
    };

public:
    RetryResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    RetryResult(RetryError error)                                              // NOLINT: implicit by design
        requires std::is_void_v<E> : data_(std::in_place_index<1>, Failure{std::move(error), {}}) {}
    RetryResult(RetryError error, Last last) requires(!std::is_void_v<E>)
        : data_(std::in_place_index<1>, Failure{std::move(error), std::move(last)}) {}
    // Drops the last attempt's own error, keeping its text.
    template <class Other>
    requires(std::is_void_v<E> && !std::is_void_v<Other>)
        RetryResult(RetryResult<T, Other> other)  // NOLINT: implicit by design
        : RetryResult(other.ok() ? RetryResult(std::move(other).value()) : RetryResult(other.error())) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    const RetryError& error() const { return std::get<1>(data_).error; }
    // The error of the last attempt as the operation returned it.
    const Last& last_attempt_error() const requires(!std::is_void_v<E>) { return std::get<1>(data_).last; }

private:
    std::variant<T, Failure> data_;
};

// The delay before the attempt that follows failed attempt `attempt` (1-based):
// base × 2^(attempt − 1), held at the longest representable duration instead of overflowing.
fw::Clock::duration backoff_delay(fw::Clock::duration base, std::uint32_t attempt);

using utils::duration_debug_text;

namespace retry_detail {

void log_retrying(std::uint32_t attempt, const std::string& error, fw::Clock::duration delay);
void log_gave_up(std::uint32_t attempts, const std::string& error);

template <class E>
std::string display_text(const E& error) {
    if constexpr (requires {
                      { error.to_string() } -> std::convertible_to<std::string>;
                  }) {
        return error.to_string();
    } else {
        static_assert(std::is_convertible_v<const E&, std::string>, "the error needs a display text");
        return std::string(error);
    }
}

}  // namespace retry_detail

// Calls `operation` (a callable returning a result with ok(), value() and error()) until it
// succeeds or max_retries retries have failed too. Every failure is retried alike, whatever
// its kind; a final failure keeps the last attempt's error. Throws fw::TaskAborted when the
// calling task is aborted during a wait.
template <class Operation>
auto retry_with_backoff(fw::Runtime& runtime, const RetryConfig& config, Operation&& operation)
    -> RetryResult<std::decay_t<decltype(std::declval<std::invoke_result_t<Operation&>&&>().value())>,
                   std::decay_t<decltype(std::declval<std::invoke_result_t<Operation&>&>().error())>> {
    std::uint32_t attempts = 0;
    while (true) {
        ++attempts;
        auto outcome = operation();
        if (outcome.ok()) return std::move(outcome).value();
        std::string last_error = retry_detail::display_text(outcome.error());
        if (attempts > config.max_retries) {
            retry_detail::log_gave_up(attempts, last_error);
            return {RetryError{std::move(last_error), attempts}, outcome.error()};
        }
        const auto delay = backoff_delay(config.base_delay, attempts);
        retry_detail::log_retrying(attempts, last_error, delay);
        fw::this_task::sleep(runtime, delay);
    }
}

}  // namespace tavrin::services
