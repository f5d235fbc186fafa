#pragma once
// The process-wide panic hook: every panic becomes log records, one line on standard error
// and a crash file in the user's home folder, so a crash leaves a trace even without logs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/panic.hpp"

namespace tavrin {

inline constexpr const char* kCrashFileName = ".hey_yix_crash.log";

void panic_hook(const fw::PanicInfo& info);
// Replaces the framework's default panic report with panic_hook.
void install_panic_hook();

// HOME, else USERPROFILE, joined with the crash file name; none when neither is set.
std::optional<std::filesystem::path> crash_file_path();
// ISO 8601 local time with its UTC offset, e.g. 2025-12-01T14:03:07.512+01:00; the fraction
// only when it is not zero (3, 6 or 9 digits).
std::string crash_time_text(std::chrono::system_clock::time_point time);
// The panic record on one line, for the crash file's "Full info: " line.
std::string panic_info_dump(const fw::PanicInfo& info);

}  // namespace tavrin
