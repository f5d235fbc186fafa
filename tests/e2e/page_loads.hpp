#pragma once
// When each window's page finished loading, as the program's log tells it ("window <label>:
// page loaded").
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tavrin_process.hpp"

namespace tavrin::e2e {

class PageLoads {
public:
    // Watches the log of `app` from now on, a few times in each frame a user could tell apart.
    explicit PageLoads(TavrinProcess& app);
    ~PageLoads();
    PageLoads(const PageLoads&) = delete;
    PageLoads& operator=(const PageLoads&) = delete;

    std::optional<std::chrono::steady_clock::time_point> loaded_at(const std::string& label) const;
    bool wait_loaded(const std::string& label, std::chrono::milliseconds timeout) const;
    // The labels of the pages loaded so far, in the order they loaded.
    std::vector<std::string> loaded() const;

private:
    void run();
    void look();

    TavrinProcess& app_;
    std::size_t from_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, std::chrono::steady_clock::time_point> loaded_;
    std::thread thread_;
};

}  // namespace tavrin::e2e
