#pragma once
// Structured log lines with fixed icons and words, so stage, timing and file lines read the
// same in every module and can be searched for in the daily log file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::utils::logger {

inline constexpr const char* kLoggerTarget = "tavrin_app_lib::utils::logger";
// The application's own target, for lines about the program as a whole.
inline constexpr const char* kAppTarget = "tavrin_app_lib";

// The level argument of log_with_context. Trace (5) is written at info.
enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Ordered key-value context, written as key=value pairs.
using ContextPairs = std::vector<std::pair<std::string, std::string>>;

// A text in its debug form: quoted, with quotes, backslashes and control characters escaped,
// so that it always stays on one line.
std::string debug_quoted(std::string_view text);

// "🚀 LIFECYCLE <event> - Version: <version>"
void log_lifecycle(std::string_view event, std::string_view version);
// "🚀 <stage> STARTING"
void log_operation_start(std::string_view stage);
// "✅ <stage> COMPLETE in <ms>ms"
void log_operation_complete(std::string_view stage, std::uint64_t milliseconds);
// "❌ <stage> FAILED: <error>" at error level.
void log_operation_failed(std::string_view stage, std::string_view error);
// "⚡ PERF: <operation> took <ms>ms <details>"; the blank after "ms" stays without details.
void log_performance(std::string_view operation, std::uint64_t milliseconds,
                     std::optional<std::string_view> details = std::nullopt);
// "<message> | k1=v1, k2=v2"; the message alone when there is no context.
void log_with_context(LogLevel level, std::string_view message, const ContextPairs& context);
// "✅ FILE <OPERATION> - <path> (<size/1024>KB)", then "   ❌ Error: <error>" at error level.
void log_file_operation(std::string_view operation, std::string_view path, bool success,
                        std::optional<std::uint64_t> size_bytes = std::nullopt,
                        std::optional<std::string_view> error = std::nullopt);
// "🔄 STATE [<component>]: <from> → <to> (✅ VALID)", then the context in debug form.
void log_state_change(std::string_view component, std::string_view from, std::string_view to, bool valid,
                      const std::optional<ContextPairs>& context = std::nullopt);

}  // namespace tavrin::utils::logger
