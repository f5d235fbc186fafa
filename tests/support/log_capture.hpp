#pragma once
// Every log record, at every level, for the lifetime of the object; the previous sink comes back
// afterwards.
#include <memory>
#include <string>
#include <vector>

#include "framework/log.hpp"

namespace tavrin::test {

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<fw::log::MemorySink>(fw::log::Level::Trace)), previous_(fw::log::sink()) {
        fw::log::set_sink(sink_);
    }
    ~CapturedLog() { fw::log::set_sink(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    fw::log::MemorySink& sink() { return *sink_; }
    std::vector<fw::log::MemorySink::Record> records() const { return sink_->records(); }
    bool has(fw::log::Level level, const std::string& target, const std::string& message) const {
        for (const auto& record : sink_->records()) {
            if (record.level == level && record.target == target && record.message == message) return true;
        }
        return false;
    }
    bool any_contains(const std::string& part) const { return sink_->contains(part); }
    // Messages of one target, in order.
    std::vector<std::string> messages(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& record : sink_->records()) {
            if (record.target == target) out.push_back(record.message);
        }
        return out;
    }
    // Messages of one target at one level, in order.
    std::vector<std::string> messages(const std::string& target, fw::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& record : sink_->records()) {
            if (record.target == target && record.level == level) out.push_back(record.message);
        }
        return out;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<fw::log::MemorySink> sink_;
    std::shared_ptr<fw::log::Sink> previous_;
};

}  // namespace tavrin::test
