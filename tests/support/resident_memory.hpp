#pragma once
// How far this process's resident memory rises while a piece of work runs: sampled on a thread
// of its own every few milliseconds from the start of the object to the call of rise_bytes().
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <thread>

namespace tavrin::test_support {

// Resident bytes now, from /proc/self/statm; 0 when it cannot be read.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0;
    std::size_t resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages)) return 0;
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class ResidentRise {
public:
    ResidentRise() : start_(resident_bytes()), peak_(start_) {
        sampler_ = std::thread([this] {
            while (!stop_.load()) {
                const std::size_t now = resident_bytes();
                std::size_t peak = peak_.load();
                while (now > peak && !peak_.compare_exchange_weak(peak, now)) {}
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ResidentRise() { stop(); }
    ResidentRise(const ResidentRise&) = delete;
    ResidentRise& operator=(const ResidentRise&) = delete;

    // The highest resident size seen above the start.
    std::size_t rise_bytes() {
        stop();
        return std::max(peak_.load(), resident_bytes()) - start_;
    }

private:
    void stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }

    const std::size_t start_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace tavrin::test_support
