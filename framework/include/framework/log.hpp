/*
 * The level helpers below build a record's text only after enabled() accepts its level and target,
 * so a filtered record costs no formatting. Sinks decide what passes; the free functions are the
 * ones the helpers call. MemorySink keeps its records behind a mutex, so writes from several
 * threads may interleave with reads and clears.
 */
#pragma once
// The logging facade: a level and a target per record. Records are discarded until a
// sink is installed (the logging plug-in installs one when it initialises).
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fw::log {

// Lower numbers are more severe, so "level <= threshold" admits a level and every more severe one.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
    // Does nothing by default, for sinks that hold nothing back.
    virtual void flush() {}
};

void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    // fmt::format_string checks the pattern against the argument types at compile time; the
    // formatting itself runs only when the record is enabled.
    if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// Collects records in memory; tests install it to read what was logged.
class MemorySink final : public Sink {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
    };
    explicit MemorySink(Level threshold = Level::Trace) : threshold_(threshold) {}
    // With threshold Info (3), Error (1), Warn (2) and Info pass; Debug (4) and Trace (5) are
    // dropped.
    bool enabled(Level level, std::string_view) const override { return level <= threshold_; }
    void write(Level level, std::string_view target, std::string_view message) override;
    // A copy taken under the lock, readable while writes go on.
    std::vector<Record> records() const;
    bool contains(std::string_view message_part) const;
    void clear();

private:
    Level threshold_;
    // Mutable so the const readers records() and contains() can lock it.
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace fw::log
