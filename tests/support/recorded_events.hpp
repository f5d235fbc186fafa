#pragma once
// An event sink that keeps what it is sent, in order, for logic tested without an application;
// it can be told to refuse events, as an emit the framework turns down.
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/result.hpp"
#include "utils/event_sink.hpp"

namespace tavrin::test_support {

struct RecordedEvent {
    std::string event;
    fw::Json payload;
    bool operator==(const RecordedEvent&) const = default;
};

inline void PrintTo(const RecordedEvent& heard, std::ostream* out) {
    *out << heard.event << " " << heard.payload.dump();
}

class RecordedEvents {
public:
    // Kept as long as this recorder lives.
    utils::EventSink sink() {
        return utils::EventSink([this](const std::string& event, const fw::Json& payload) -> fw::Status {
            {
                std::lock_guard held(mutex_);
                events_.push_back({event, payload});
            }
            if (refuse_.load()) return fw::err("refused: " + event);
            return {};
        });
    }
    // Every later event is still kept, but its emit fails.
    void refuse(bool refuse) { refuse_.store(refuse); }

    std::vector<RecordedEvent> all() const {
        std::lock_guard held(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& heard : all()) out.push_back(heard.event);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::atomic<bool> refuse_{false};
};

}  // namespace tavrin::test_support
