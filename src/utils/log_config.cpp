#include "utils/log_config.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "framework/log_text.hpp"

namespace tavrin {
namespace {

// The level meter's module, and libraries we do not use but whose targets would otherwise
// reach the file if they were ever linked in: dropped wherever they appear in a target.
constexpr std::array<std::string_view, 4> kDroppedTargetParts = {
    "audio::level_meter", "whisper_rs", "rubato", "hound",
};
// The audio-capture library's own records: its name as the whole target or its first part, so
// that our capture module (whose path names the library too) still reaches the log.
constexpr std::string_view kAudioLibraryTarget = "portaudio";

bool is_audio_library_target(std::string_view target) {
    if (!target.starts_with(kAudioLibraryTarget)) return false;
    const std::string_view rest = target.substr(kAudioLibraryTarget.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

bool log_target_filter(std::string_view target) {
    if (is_audio_library_target(target)) return false;
    for (auto dropped : kDroppedTargetParts) {
        if (target.find(dropped) != std::string_view::npos) return false;
    }
    return true;
}

std::string log_line_format(fw::log::Level level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
    // Whatever a record carries, it stays one line: no text can forge a line of its own.
    return fmt::format("{}[{}][{}] {}", stamp, fw::log::level_name(level), target, fw::log::one_line(message));
}

std::string log_line_format(fw::log::Level level, std::string_view target, std::string_view message) {
    return log_line_format(level, target, message, std::chrono::system_clock::now());
}

std::string daily_log_file_name(std::chrono::year_month_day local_date) {
    return fmt::format("hey-yix-{:04}-{:02}-{:02}.log", static_cast<int>(local_date.year()),
                       static_cast<unsigned>(local_date.month()), static_cast<unsigned>(local_date.day()));
}

std::chrono::year_month_day local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

fw::plugins::LogConfig make_log_config() {
    fw::plugins::LogConfig config;
    config.level = fw::log::Level::Info;
    config.to_stdout = true;
    // Fixed at start: a run past midnight keeps writing to the file of its start day.
    config.file_name = daily_log_file_name(local_today());
    config.filter = log_target_filter;
    config.max_file_size = kMaxLogFileSize;
    config.format = [](fw::log::Level level, std::string_view target, std::string_view message) {
        return log_line_format(level, target, message);
    };
    return config;
}

}  // namespace tavrin
