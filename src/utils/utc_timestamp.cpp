/*
 * Formats the current system time as an RFC 3339 UTC timestamp with nanoseconds.
 */
#include "utils/utc_timestamp.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace tavrin::utils {

std::string utc_now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    // Flooring keeps the fraction non-negative even before the epoch; {:09} zero-pads it, so 5 ms
    // prints .005000000.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, nanos);
}

}  // namespace tavrin::utils
