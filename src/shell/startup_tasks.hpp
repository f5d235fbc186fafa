#pragma once
// The background tasks that set-up starts and never waits for: the two log clean-ups and the
// start-up checks.
#include <cstdint>

#include "framework/app.hpp"

namespace tavrin {

inline constexpr std::uint32_t kLogRetentionDays = 30;

// Deletes the daily log files older than the retention.
void log_cleanup_task(fw::AppHandle app);
// Deletes every daily log file dated before today.
void old_log_cleanup_task(fw::AppHandle app);
// Writes the start-up check lines.
void startup_checks_task(fw::AppHandle app);

}  // namespace tavrin
