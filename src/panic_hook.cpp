/*
 * Turns each panic into three traces: log records under the application's target, one line on
 * standard error, and a crash file in the home folder. panic_hook builds the location text and the
 * message once and reuses them for all three. install_panic_hook registers it with the framework.
 * The crash file holds that short line, a one-line dump of the whole record from panic_info_dump
 * and a local timestamp from crash_time_text. Standard error and the file are each guarded by a
 * mutex of their own, so concurrent panics do not mix their output.
 */
#include "panic_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;
constexpr const char* kUnknownPayload = "Unknown panic payload";

// Gives "file:line:column", or "unknown location" when the panic carries no location.
std::string location_text(const fw::PanicInfo& info) {
    if (!info.location) return "unknown location";
    return fmt::format("{}:{}:{}", info.location->file, info.location->line, info.location->column);
}

// An unset or empty variable both count as absent, so an empty HOME falls through to USERPROFILE
// instead of giving a relative path.
std::optional<std::filesystem::path> folder_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

void write_stderr(const std::string& text) {
    // One write per line, so panics on several threads do not interleave.
    static std::mutex stderr_mutex;
    std::lock_guard lock(stderr_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void write_crash_file(const std::filesystem::path& path, const std::string& contents) {
    // Simultaneous panics write one after the other; the later one wins.
    static std::mutex file_mutex;
    std::lock_guard lock(file_mutex);
    // Truncating means each panic replaces the previous crash file rather than adding to it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;  // not writable: the records and the stderr line are enough
    out << contents;
}

}  // namespace

std::optional<std::filesystem::path> crash_file_path() {
    auto folder = folder_from("HOME");
    if (!folder) folder = folder_from("USERPROFILE");
    if (!folder) return std::nullopt;
    return *folder / kCrashFileName;
}

std::string crash_time_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(time);
    // Only the part below one second is kept here. For example, 14:03:07.512 leaves 512,000,000
    // ns.
    const auto nanos = duration_cast<nanoseconds>(time - whole).count();
    const std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
    std::tm local{};
    // localtime_r also fills tm_gmtoff, which the offset below is built from.
    localtime_r(&seconds_since_epoch, &local);

    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text = stamp;
    // The shortest exact width is chosen. 512,000,000 ns divides by 1,000,000 and gives ".512".
    // 512,300,000 divides only by 1,000 and gives ".512300". 7 ns gives ".000000007". Zero adds no
    // fraction at all.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            text += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            text += fmt::format(".{:06}", nanos / 1'000);
        } else {
            text += fmt::format(".{:09}", nanos);
        }
    }
    // tm_gmtoff is in seconds east of UTC. For example, -16200 has a magnitude of 16200, which
    // gives 16200/3600 = 4 hours and (16200%3600)/60 = 30 minutes, so the text is "-04:30".
    // Leftover seconds are dropped.
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return text;
}

std::string panic_info_dump(const fw::PanicInfo& info) {
    using utils::logger::debug_quoted;
    // A panic without a text message shows "Any { .. }". A missing location and an empty thread
    // name each show "None".
    const std::string payload = info.message ? debug_quoted(*info.message) : "Any { .. }";
    const std::string location =
        info.location ? fmt::format("Location {{ file: {}, line: {}, col: {} }}", debug_quoted(info.location->file),
                                    info.location->line, info.location->column)
                      : "None";
    const std::string thread = info.thread.empty() ? "None" : debug_quoted(info.thread);
    return fmt::format("PanicInfo {{ payload: {}, location: {}, thread: {}, can_unwind: {} }}", payload, location,
                       thread, info.can_unwind);
}

void panic_hook(const fw::PanicInfo& info) {
    const std::string location = location_text(info);
    // A panic with no message uses the fixed "Unknown panic payload" text in all three traces.
    const std::string message = info.message.value_or(kUnknownPayload);

    // The log records come first, then standard error, then the file. The file is the step that
    // touches the disk and may find no home folder.
    fw::log::error(kAppTarget, "💥 CRITICAL PANIC at {}: {}", location, message);
    utils::logger::log_operation_failed("PANIC", "Application panic occurred");
    utils::logger::log_with_context(
        utils::logger::LogLevel::Error, "Panic details",
        {{"panic_location", location}, {"panic_message", message}, {"severity", "critical"}});

    write_stderr("Application panic at " + location + ": " + message + "\n");

    // With neither HOME nor USERPROFILE set, no crash file is written; the log records and the
    // stderr line remain.
    if (auto path = crash_file_path()) {
        write_crash_file(*path, "Panic at " + location + ": " + message + "\n" + "Full info: " + panic_info_dump(info) +
                                    "\n" + "Time: " + crash_time_text(std::chrono::system_clock::now()));
    }
}

void install_panic_hook() { fw::set_panic_hook(panic_hook); }

}  // namespace tavrin
