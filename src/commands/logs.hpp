#pragma once
// The daily log files: removal of old ones and the page command that tells where they are.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr const char* kLogsTarget = "tavrin_app_lib::commands::logs";

// Removes one file; false (and no error) when it was already gone.
using RemoveFile = std::function<bool(const std::filesystem::path& path, std::error_code& error)>;
bool remove_log_file(const std::filesystem::path& path, std::error_code& error);

// The date in a daily log file's name ("hey-yix-2025-12-14.log"), or none for any other name.
std::optional<std::chrono::year_month_day> daily_log_date(const std::string& file_name);

// Deletes the daily log files dated strictly before today minus `retention_days`; returns how
// many it deleted. Files of other names, folders and links are never touched.
fw::Result<std::uint32_t> cleanup_old_logs(const fw::AppHandle& app, std::uint32_t retention_days);
// The same against a given "today" and remover, for tests.
fw::Result<std::uint32_t> cleanup_old_logs(const fw::Paths& paths, std::uint32_t retention_days,
                                           std::chrono::year_month_day today,
                                           const RemoveFile& remove = remove_log_file);

// Command get_log_directory: the log folder's path; it need not exist yet.
fw::Result<std::string> get_log_directory(const fw::AppHandle& app);

}  // namespace tavrin::commands
