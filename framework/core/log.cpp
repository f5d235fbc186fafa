/*
 * Keeps one process-wide log sink behind a mutex and passes enabled records to it. MemorySink
 * collects records in memory so they can be inspected. Callers copy the shared_ptr while holding
 * the lock and call the sink after releasing it, so a sink replaced by set_sink stays alive until
 * the writes already using it are done.
 */
#include "framework/log.hpp"

#include <utility>

namespace fw::log {
namespace {

// Function-local statics are built on first use, whatever order other static objects are
// initialised in.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Sink>& installed_sink() {
    static std::shared_ptr<Sink> sink;
    return sink;
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "UNKNOWN";
}

void set_sink(std::shared_ptr<Sink> new_sink) {
    std::shared_ptr<Sink> previous;
    {
        std::lock_guard lock(sink_mutex());
        previous = std::exchange(installed_sink(), std::move(new_sink));
    }
    // The old sink may be holding buffered records; it goes outside the lock.
    if (previous) previous->flush();
}

std::shared_ptr<Sink> sink() {
    std::lock_guard lock(sink_mutex());
    return installed_sink();
}

// False whenever no sink is installed; otherwise the sink decides for this level and target.
bool enabled(Level level, std::string_view target) {
    const auto current = sink();
    return current && current->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    // The sink is called outside the lock: writing may be slow, and may itself log.
    const auto current = sink();
    if (current && current->enabled(level, target)) current->write(level, target, message);
}

// ---- MemorySink

void MemorySink::write(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    records_.push_back(Record{level, std::string(target), std::string(message)});
}

// Returns a copy, so the caller can read it while other threads keep writing.
std::vector<MemorySink::Record> MemorySink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Only messages are searched, not targets. An empty message_part matches any record, and an empty
// store gives false.
bool MemorySink::contains(std::string_view message_part) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.message.find(message_part) != std::string::npos) return true;
    }
    return false;
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace fw::log
