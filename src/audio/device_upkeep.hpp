#pragma once
// Keeps a capture library's device list in step with the desktop without costing a recording
// anything: the list is read afresh (a restart of the library) only while nothing records, only
// when the devices may have changed, and the restart is followed by a warm-up stream, since the
// first stream a library opens after its start loses its opening second. It all runs on a
// thread of its own, never on the way to a recording.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "framework/result.hpp"

namespace tavrin::audio {

class DeviceUpkeep {
public:
    struct Library {
        // Cheap: whether the devices the library would list may differ from those it listed.
        std::function<bool()> list_may_have_changed;
        // Reads the list afresh; called only while no capture holds the library.
        std::function<fw::Status()> restart;
        // Runs a stream until audio flows, so that the next one starts at once.
        std::function<void()> warm_up;
    };

    explicit DeviceUpkeep(Library library);
    // Ends the upkeep thread; a restart or warm-up under way finishes first.
    ~DeviceUpkeep();
    DeviceUpkeep(const DeviceUpkeep&) = delete;
    DeviceUpkeep& operator=(const DeviceUpkeep&) = delete;

    CaptureHold hold();
    void request_refresh();
    // After the library's first start.
    void request_warm_up();
    void on_changed(std::function<void()> listener);

    // For tests and benchmarks: until nothing is asked for and nothing runs (real time, bounded).
    bool wait_settled(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::uint64_t restarts() const;

private:
    void run();

    Library library_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int holds_ = 0;
    bool refresh_asked_ = false;
    bool warm_up_asked_ = false;
    bool working_ = false;
    bool ending_ = false;
    std::uint64_t restarts_ = 0;
    std::vector<std::function<void()>> listeners_;
    std::thread thread_;
};

}  // namespace tavrin::audio
