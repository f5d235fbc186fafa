#pragma once
// Where log records go: the filter of noisy targets, the line layout, the daily file name
// and the logging plug-in's configuration built from them.
#include <chrono>
#include <string>
#include <string_view>

#include "framework/log.hpp"
#include "framework/plugins.hpp"

namespace tavrin {

inline constexpr std::uintmax_t kMaxLogFileSize = 10'000'000;

// False for the level meter (it logs on every audio callback) and for the libraries whose
// chatter would drown our own lines.
bool log_target_filter(std::string_view target);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message", date and time in UTC; the message's control
// characters escaped (fw::log::one_line), so a record is always one line.
std::string log_line_format(fw::log::Level level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point time);
std::string log_line_format(fw::log::Level level, std::string_view target, std::string_view message);

// "hey-yix-%Y-%m-%d.log" for the given local date.
std::string daily_log_file_name(std::chrono::year_month_day local_date);
std::chrono::year_month_day local_today();

// Info and above, to standard output and to today's file in the log folder.
fw::plugins::LogConfig make_log_config();

}  // namespace tavrin
