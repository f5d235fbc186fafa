/*
 * Finds daily log files by name in the application's log folder and deletes those dated before a
 * cut-off day counted back from today. A name counts only when it is the prefix, a real YYYY-MM-DD
 * date and the suffix. Dates become day counts since the epoch, so the cut-off is plain
 * subtraction. Removal goes through an injectable remover; its false-without-error answer means
 * the file was already gone, and the walk skips it rather than failing.
 */
#include "commands/logs.hpp"

#include <cerrno>
#include <string_view>

#include <unistd.h>

#include "framework/log.hpp"
#include "utils/log_config.hpp"
#include "utils/utf8.hpp"

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "hey-yix-";
constexpr std::string_view kSuffix = ".log";

bool is_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return !text.empty();
}

unsigned to_number(std::string_view digits) {
    unsigned value = 0;
    // Callers pass at most four digits, so the value stays far inside the range of unsigned.
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

// "YYYY-MM-DD" in full, and a real calendar date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    // Length and dash positions are checked before slicing, so the substr calls below never run
    // past the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    if (!is_digits(year) || !is_digits(month) || !is_digits(day)) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(to_number(year))},
                                           std::chrono::month{to_number(month)}, std::chrono::day{to_number(day)}};
    // ok() also rejects a month of 13 or a 30th of February, whose digit fields each parsed fine.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Day number since the epoch, so the cut-off never leaves the range of a calendar year.
std::int64_t day_number(std::chrono::year_month_day date) {
    return static_cast<std::int64_t>(std::chrono::sys_days(date).time_since_epoch().count());
}

}  // namespace

bool remove_log_file(const fs::path& path, std::error_code& error) {
    error.clear();
    // unlink, not remove: it can never take a folder that replaced the file meanwhile.
    if (::unlink(path.c_str()) == 0) return true;
    // A file already gone returns false with the error cleared, which is how RemoveFile tells the
    // walk to skip it.
    if (errno == ENOENT) return false;
    error = std::error_code(errno, std::system_category());
    return false;
}

std::optional<std::chrono::year_month_day> daily_log_date(const std::string& file_name) {
    // A name that is not UTF-8 counts as the empty text, which never matches.
    if (!utils::is_valid_utf8(file_name)) return std::nullopt;
    const std::string_view name(file_name);
    if (name.size() < kPrefix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    // Ensures the length handed to substr below is never negative.
    if (name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
    return parse_date(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

fw::Result<std::uint32_t> cleanup_old_logs(const fw::AppHandle& app, std::uint32_t retention_days) {
    return cleanup_old_logs(app.paths(), retention_days, local_today());
}

fw::Result<std::uint32_t> cleanup_old_logs(const fw::Paths& paths, std::uint32_t retention_days,
                                           std::chrono::year_month_day today, const RemoveFile& remove) {
    auto folder = paths.app_log_dir();
    if (!folder) return fw::err("Failed to get log directory: " + folder.error());

    std::error_code ec;
    (void)fs::status(folder.value(), ec);
    // Any error reading the folder's status ends the clean-up with zero deletions instead of an
    // error.
    if (ec) return 0u;

    // With retention 7 and today's day number D, the cut-off is D-7: a file dated D-7 is kept and
    // one dated D-8 is deleted; retention 0 deletes every dated file before today.
    const std::int64_t cutoff = day_number(today) - static_cast<std::int64_t>(retention_days);

    fs::directory_iterator it(folder.value(), ec);
    if (ec) return fw::err("Failed to read log directory: " + ec.message());

    std::uint32_t deleted = 0;
    std::error_code walk;
    // increment with an error code does not throw; a failed step is caught by checking walk after
    // the loop.
    for (; it != fs::directory_iterator(); it.increment(walk)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_error;
        // symlink_status, not status, so a link is seen as a link and skipped below even when it
        // points at a log file.
        const auto type = entry.symlink_status(entry_error);
        if (entry_error) {
            // Gone since the listing (the other clean-up took it): nothing left to do.
            if (entry_error == std::errc::no_such_file_or_directory) continue;
            return fw::err("Failed to read directory entry: " + entry_error.message());
        }
        if (!fs::is_regular_file(type)) continue;

        const std::string name = entry.path().filename().string();
        const auto date = daily_log_date(name);
        // Names that are not daily logs, and files dated on or after the cut-off, are left alone.
        if (!date || day_number(*date) >= cutoff) continue;

        std::error_code remove_error;
        const bool removed = remove(entry.path(), remove_error);
        // The first removal error ends the clean-up with that error instead of a count.
        if (remove_error) return fw::err("Failed to delete log file: " + remove_error.message());
        if (!removed) continue;  // the other clean-up deleted it first
        ++deleted;
        fw::log::info(kLogsTarget, "Deleted old log file: {}", name);
    }
    if (walk) return fw::err("Failed to read directory entry: " + walk.message());
    return deleted;
}

fw::Result<std::string> get_log_directory(const fw::AppHandle& app) {
    auto folder = app.paths().app_log_dir();
    if (!folder) return fw::err("Failed to get log directory: " + folder.error());
    // lossy_utf8 so a folder path that is not valid UTF-8 still yields a text the page can
    // receive.
    return utils::lossy_utf8(folder.value().string());
}

}  // namespace tavrin::commands
