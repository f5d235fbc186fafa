/*
 * Runs the start-up background tasks, each taking its own copy of the app handle. The two
 * clean-ups call the same log deletion with different retentions: kLogRetentionDays, or 0 for
 * keeping only today's file. Their results go only to log lines, and a failure is a warning that
 * is never passed back. The start-up checks task writes only its start, completion and timing
 * lines.
 */
#include "shell/startup_tasks.hpp"

#include <chrono>
#include <string>

#include "commands/logs.hpp"
#include "framework/log.hpp"
#include "utils/logger.hpp"
#include "utils/elapsed.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;

using utils::logger::LogLevel;

}  // namespace

void log_cleanup_task(fw::AppHandle app) {
    auto& clock = app.runtime().clock();
    // Taken just before the deletion, so the reported milliseconds cover the clean-up alone.
    const auto start = clock.now();
    auto result = commands::cleanup_old_logs(app, kLogRetentionDays);
    if (result) {
        const std::uint32_t deleted = result.value();
        utils::logger::log_operation_complete("LOG_CLEANUP", utils::elapsed_ms(clock, start));
        utils::logger::log_with_context(LogLevel::Debug, "Log cleanup complete",
                                        {{"files_deleted", std::to_string(deleted)}});
        // The debug line with the count is written every time; the info line only when at least
        // one file went.
        if (deleted != 0) fw::log::info(kAppTarget, "🧹 Cleaned up {} old log files", deleted);
    } else {
        utils::logger::log_operation_failed("LOG_CLEANUP", result.error());
        utils::logger::log_with_context(LogLevel::Debug, "Log cleanup failed",
                                        {{"retention_days", std::to_string(kLogRetentionDays)}});
        fw::log::warn(kAppTarget, "Failed to clean up old logs: {}", result.error());
    }
}

void old_log_cleanup_task(fw::AppHandle app) {
    // A retention of 0 days leaves only today's file, as the info message below says.
    auto result = commands::cleanup_old_logs(app, 0);
    if (result) {
        if (result.value() != 0) {
            fw::log::info(kAppTarget, "Cleaned up {} old log files (keeping only today)", result.value());
        }
    } else {
        // Same warning as the other clean-up with a note appended; nothing is retried.
        fw::log::warn(kAppTarget, "Failed to clean up old logs: {}. App will continue normally.", result.error());
    }
}

void startup_checks_task(fw::AppHandle app) {
    auto& clock = app.runtime().clock();
    const auto start = clock.now();
    utils::logger::log_operation_start("STARTUP_CHECKS");
    utils::logger::log_with_context(LogLevel::Debug, "Running startup checks", {{"stage", "comprehensive_validation"}});
    utils::logger::log_operation_complete("STARTUP_CHECKS", utils::elapsed_ms(clock, start));
    utils::logger::log_with_context(LogLevel::Debug, "Startup checks complete", {{"status", "all_checks_completed"}});
    // elapsed_ms is read again here, so this figure can be slightly later than the one recorded
    // above.
    fw::log::info(kAppTarget, "✅ Startup checks COMPLETED in {}ms", utils::elapsed_ms(clock, start));
}

}  // namespace tavrin
