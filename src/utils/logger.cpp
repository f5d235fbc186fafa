/*
 * Formats the structured log lines declared in the header and writes each under the logger's own
 * target, skipping any level that target has disabled. Context pairs are joined as key=value for
 * log_with_context, or rendered in a quoted debug form for state changes. Operation names in file
 * lines are upper-cased in ASCII.
 */
#include "utils/logger.hpp"

#include <fmt/format.h>

#include "framework/log.hpp"

namespace tavrin::utils::logger {
namespace {

void write(fw::log::Level level, std::string_view message) {
    // The enabled check uses the logger target, so every line written here is filtered together
    // under that one target.
    if (fw::log::enabled(level, kLoggerTarget)) fw::log::write(level, kLoggerTarget, message);
}

fw::log::Level facade_level(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return fw::log::Level::Error;
        case LogLevel::Warn: return fw::log::Level::Warn;
        case LogLevel::Info: return fw::log::Level::Info;
        case LogLevel::Debug: return fw::log::Level::Debug;
        // Trace has no matching facade level here and falls through to Info, as does any value
        // outside the enum.
        case LogLevel::Trace: break;
    }
    return fw::log::Level::Info;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change; the bytes of multibyte UTF-8 characters are left as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

namespace {

std::string debug_form(const ContextPairs& context) {
    std::string out = "{";
    for (std::size_t i = 0; i < context.size(); ++i) {
        if (i > 0) out += ", ";
        // Both key and value are quoted, so a pair mode/push is written as {"mode": "push"}.
        out += debug_quoted(context[i].first) + ": " + debug_quoted(context[i].second);
    }
    out += "}";
    return out;
}

}  // namespace

void log_lifecycle(std::string_view event, std::string_view version) {
    write(fw::log::Level::Info, fmt::format("🚀 LIFECYCLE {} - Version: {}", event, version));
}

void log_operation_start(std::string_view stage) { write(fw::log::Level::Info, fmt::format("🚀 {} STARTING", stage)); }

void log_operation_complete(std::string_view stage, std::uint64_t milliseconds) {
    write(fw::log::Level::Info, fmt::format("✅ {} COMPLETE in {}ms", stage, milliseconds));
}

void log_operation_failed(std::string_view stage, std::string_view error) {
    write(fw::log::Level::Error, fmt::format("❌ {} FAILED: {}", stage, error));
}

void log_performance(std::string_view operation, std::uint64_t milliseconds, std::optional<std::string_view> details) {
    write(fw::log::Level::Info,
          fmt::format("⚡ PERF: {} took {}ms {}", operation, milliseconds, details.value_or(std::string_view())));
}

void log_with_context(LogLevel level, std::string_view message, const ContextPairs& context) {
    std::string line(message);
    if (!context.empty()) {
        line += " | ";
        for (std::size_t i = 0; i < context.size(); ++i) {
            if (i > 0) line += ", ";
            // Pairs keep their given order and are written unquoted, for example id=7, mode=push.
            line += context[i].first + "=" + context[i].second;
        }
    }
    write(facade_level(level), line);
}

void log_file_operation(std::string_view operation, std::string_view path, bool success,
                        std::optional<std::uint64_t> size_bytes, std::optional<std::string_view> error) {
    std::string line = fmt::format("{} FILE {} - {}", success ? "✅" : "❌", upper_ascii(operation), path);
    // Integer division rounds down: 1500 bytes gives 1KB, and anything under 1024 gives 0KB.
    if (size_bytes) line += fmt::format(" ({}KB)", *size_bytes / 1024);
    write(fw::log::Level::Info, line);
    // The error goes on a second line at error level, even when success is true.
    if (error) write(fw::log::Level::Error, fmt::format("   ❌ Error: {}", *error));
}

void log_state_change(std::string_view component, std::string_view from, std::string_view to, bool valid,
                      const std::optional<ContextPairs>& context) {
    write(fw::log::Level::Info,
          fmt::format("🔄 STATE [{}]: {} → {} ({})", component, from, to, valid ? "✅ VALID" : "⚠️  INVALID"));
    // An empty context writes no second line, just as an absent one does.
    if (context && !context->empty()) {
        write(fw::log::Level::Info, "   📋 State Context: " + debug_form(*context));
    }
}

}  // namespace tavrin::utils::logger
