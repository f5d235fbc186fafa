/*
 * Moves a log file aside once it grows past a size limit, renaming it with a UTC time stamp. If
 * the stamped name is already taken, the older file moves to the first free name made by adding
 * one or more .bak suffixes.
 */
#include <ctime>
#include <system_error>

#include "framework/plugins.hpp"

namespace fw::plugins {

std::filesystem::path rotated_log_name(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
    std::filesystem::path rotated = file;
    // Example: logs/app.log becomes logs/app_<stamp>.log, where the stamp has the form
    // year-month-day_hour-minute-second.
    rotated.replace_filename(file.stem().string() + "_" + stamp + file.extension().string());
    return rotated;
}

Result<bool> rotate_log_if_needed(const std::filesystem::path& file, std::uintmax_t max_size,
                                  std::chrono::system_clock::time_point now) {
    std::error_code ec;
    // A missing file is not an error; there is simply nothing to rotate.
    if (!std::filesystem::exists(file, ec)) return false;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return err("cannot read the size of " + file.string() + ": " + ec.message());
    // A file exactly at the limit is still within it; only larger files rotate.
    if (size <= max_size) return false;

    const std::filesystem::path rotated = rotated_log_name(file, now);
    if (std::filesystem::exists(rotated, ec)) {
        // Log files are never deleted: the older file moves aside, to the first free ".bak" name.
        std::filesystem::path aside = rotated;
        // Example: if X and X.bak both exist, the older X moves to X.bak.bak.
        do {
            aside += ".bak";
        } while (std::filesystem::exists(aside, ec));
        std::filesystem::rename(rotated, aside, ec);
        if (ec) return err("cannot move " + rotated.string() + " aside: " + ec.message());
    }
    // Returns true only after the live file has been renamed.
    std::filesystem::rename(file, rotated, ec);
    if (ec) return err("cannot rotate " + file.string() + ": " + ec.message());
    return true;
}

}  // namespace fw::plugins
