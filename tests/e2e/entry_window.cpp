/*
 * Starts the entry-window program as a child with its output piped, and a reader thread turns each
 * reported line into the focus flag, the text history and the time of the last change, all under
 * one mutex. The accessors copy that state out under the same lock, and the waits poll them until
 * the expected value appears or time runs out.
 */
#include "e2e/entry_window.hpp"

#include <unistd.h>

#include <cstdlib>

#include "support/eventually.hpp"

namespace tavrin::e2e {

EntryWindow::EntryWindow(const std::string& program, const Environment& environment)
    : child_({.argv = {program}, .environment = environment, .pipe_output = true}) {
    // Started only after `child_` is built, since the reader reads its output.
    reader_ = std::thread([this] { read_reports(); });
}

EntryWindow::~EntryWindow() {
    // Stopping first ends the pipe, which lets the blocked reader return before the join.
    child_.stop();
    // The pipe ends with the process, and so does the reader.
    if (reader_.joinable()) reader_.join();
}

void EntryWindow::read_reports() {
    for_each_line(child_.output_fd(), [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        if (line.starts_with("focus ")) {
            focused_ = line == "focus 1";
        } else if (line.starts_with("text ")) {
            // For "text 1500 Note 1." the stamp is the substring from index 5 up to the next
            // space, which is 1500.
            const auto space = line.find(' ', 5);
            const long long ns = std::atoll(line.substr(5, space - 5).c_str());
            // steady_clock is CLOCK_MONOTONIC here, the clock the window stamps with.
            changed_at_ = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
            // A line with no space after the stamp records an empty text.
            history_.push_back(space == std::string::npos ? std::string() : line.substr(space + 1));
        }
    });
}

bool EntryWindow::wait_focused(std::chrono::milliseconds timeout) {
    return test::eventually([&] { return focused(); }, timeout, kAskOthersEvery);
}

bool EntryWindow::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

std::string EntryWindow::text() const {
    std::lock_guard lock(mutex_);
    // Empty until the first change is reported.
    return history_.empty() ? std::string() : history_.back();
}

std::optional<std::chrono::steady_clock::time_point> EntryWindow::changed_at() const {
    std::lock_guard lock(mutex_);
    return changed_at_;
}

std::vector<std::string> EntryWindow::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

bool EntryWindow::wait_text(const std::string& expected, std::chrono::milliseconds timeout) const {
    return test::eventually([&] { return text() == expected; }, timeout, kAskOthersEvery);
}

}  // namespace tavrin::e2e
