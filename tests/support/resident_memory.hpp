#pragma once
// How far this process's resident memory rises while a piece of work runs: sampled on a thread
// of its own every few milliseconds from the start of the object to the call of rise_bytes();
// and the anonymous memory of the processes this one started (its web processes), which other
// programs mapping the same libraries do not change.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test_support {

// Resident bytes now, from /proc/self/statm; 0 when it cannot be read.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0;
    std::size_t resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages)) return 0;
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Anonymous bytes of `pid` (smaps_rollup's "Anonymous:"); 0 when it cannot be read.
inline std::size_t anonymous_bytes(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Anonymous:")) return std::stoull(line.substr(10)) * 1024;
    }
    return 0;
}

// Every living descendant of `root` whose short name (/proc/<pid>/comm) starts with `prefix`.
inline std::vector<pid_t> descendants_named(pid_t root, std::string_view prefix) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name in field 2 may hold spaces: the parent is the second field after its ')'.
        const auto end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) parents.emplace_back(std::stoi(name), parent);
    }
    std::vector<pid_t> family{root};
    for (std::size_t i = 0; i < family.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == family[i]) family.push_back(pid);
        }
    }
    std::vector<pid_t> named;
    for (std::size_t i = 1; i < family.size(); ++i) {
        std::ifstream comm("/proc/" + std::to_string(family[i]) + "/comm");
        std::string short_name;
        if (std::getline(comm, short_name) && short_name.starts_with(prefix)) named.push_back(family[i]);
    }
    return named;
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
