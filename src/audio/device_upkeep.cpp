/*
 * Runs one background thread that performs device-list restarts and warm-ups only while no capture
 * holds the library. hold, request_refresh and request_warm_up change shared counters and flags
 * under one mutex and wake that thread. After a successful restart the thread runs a warm-up and
 * then the registered listeners. The destructor sets ending_ and joins the thread.
 */
#include "audio/device_upkeep.hpp"

#include <exception>
#include <utility>

#include "framework/log.hpp"
#include "framework/panic.hpp"

namespace tavrin::audio {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::audio::devices";

}  // namespace

// thread_ is the last member, so the library, mutex and flags that run() uses exist before the
// thread starts.
DeviceUpkeep::DeviceUpkeep(Library library) : library_(std::move(library)), thread_([this] { run(); }) {}

DeviceUpkeep::~DeviceUpkeep() {
    {
        std::lock_guard lock(mutex_);
        // Checked only while the thread waits, so pending requests are dropped but work under way
        // finishes.
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

CaptureHold DeviceUpkeep::hold() {
    {
        std::lock_guard lock(mutex_);
        ++holds_;
    }
    // The deleter frees nothing; the last copy's release lowers holds_ and wakes the thread, so
    // this upkeep must outlive every hold.
    return CaptureHold(this, [](DeviceUpkeep* upkeep) {
        {
            std::lock_guard lock(upkeep->mutex_);
            --upkeep->holds_;
        }
        upkeep->changed_.notify_all();
    });
}

void DeviceUpkeep::request_refresh() {
    {
        std::lock_guard lock(mutex_);
        // Requests coalesce: two refreshes asked before the thread wakes give one restart.
        refresh_asked_ = true;
    }
    changed_.notify_all();
}

void DeviceUpkeep::request_warm_up() {
    {
        std::lock_guard lock(mutex_);
        warm_up_asked_ = true;
    }
    changed_.notify_all();
}

void DeviceUpkeep::on_changed(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

bool DeviceUpkeep::wait_settled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // working_ keeps this false after both flags were taken but before their work ends.
    return changed_.wait_for(lock, timeout, [this] { return !refresh_asked_ && !warm_up_asked_ && !working_; });
}

std::uint64_t DeviceUpkeep::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

void DeviceUpkeep::run() {
    while (true) {
        bool refresh = false;
        bool warm_up = false;
        std::vector<std::function<void()>> listeners;
        {
            std::unique_lock lock(mutex_);
            // What was asked waits until no capture holds the library: a recording is never
            // disturbed, and one that starts meanwhile simply finds the list as it was.
            changed_.wait(lock, [this] { return ending_ || ((refresh_asked_ || warm_up_asked_) && holds_ == 0); });
            if (ending_) return;
            refresh = std::exchange(refresh_asked_, false);
            warm_up = std::exchange(warm_up_asked_, false);
            working_ = true;
            // Copied so listeners run outside the lock; one added meanwhile hears only later
            // restarts.
            listeners = listeners_;
        }
        bool restarted = false;
        try {
            if (refresh && library_.list_may_have_changed()) {
                if (auto done = library_.restart(); done) {
                    restarted = true;
                } else {
                    fw::log::warn(kTarget, "Failed to read the input devices afresh: {}", done.error());
                }
            }
            // A failed restart gets a warm-up only when one was also asked for.
            if (restarted || warm_up) library_.warm_up();
            if (restarted) {
                for (const auto& listener : listeners) listener();
            }
        } catch (...) {
            // A throw from the library or a listener is reported and the loop goes on; restarted
            // may already be true, so that restart is still counted.
            fw::report_panic(fw::panic_info_from_current_exception("audio device upkeep"));
        }
        {
            std::lock_guard lock(mutex_);
            if (restarted) ++restarts_;
            working_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace tavrin::audio
