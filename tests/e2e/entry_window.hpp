#pragma once
// The driver's side of the entry window (entry_window_main.cpp): started on the private
// display, its reports read on a thread of their own.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/processes.hpp"

namespace tavrin::e2e {

class EntryWindow {
public:
    EntryWindow(const std::string& program, const Environment& environment);
    ~EntryWindow();
    EntryWindow(const EntryWindow&) = delete;
    EntryWindow& operator=(const EntryWindow&) = delete;

    bool wait_focused(std::chrono::milliseconds timeout = 20s);
    bool focused() const;
    // The entry's text now, and when it last changed (steady clock).
    std::string text() const;
    std::optional<std::chrono::steady_clock::time_point> changed_at() const;
    // Every text the entry held, in order.
    std::vector<std::string> history() const;
    bool wait_text(const std::string& expected, std::chrono::milliseconds timeout = 30s) const;

private:
    void read_reports();

    Child child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    bool focused_ = false;
    std::vector<std::string> history_;
    std::optional<std::chrono::steady_clock::time_point> changed_at_;
};

}  // namespace tavrin::e2e
