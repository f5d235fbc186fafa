#pragma once
// What the tests of real pages in WebKitGTK share: a record of what the pages reported (or
// called) that the driver thread waits on, the scripts that number a reading, and the program's
// application run on the GTK loop while a scenario drives it from a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_context.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/json.hpp"
#include "state/app_state.hpp"

namespace tavrin::test {

// Entries added on the loop's thread, waited for on the driver's.
template <class Entry>
class Collected {
public:
    void add(Entry entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // The first entry that matches, waited for up to `within`.
    std::optional<Entry> wait(const std::function<bool(const Entry&)>& match, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        std::optional<Entry> found;
        changed_.wait_for(lock, within, [&] {
            for (const auto& entry : entries_) {
                if (match(entry)) {
                    found = entry;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count(const std::function<bool(const Entry&)>& match) {
        std::lock_guard lock(mutex_);
        std::size_t matching = 0;
        for (const auto& entry : entries_) matching += match(entry) ? 1 : 0;
        return matching;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// What the pages sent with the "report" command.
using Reports = Collected<fw::Json>;

// `script` with its first `mark` replaced by `number`: which reading a report answers.
std::string numbered(std::string script, const std::string& mark, int number);

// A script that reports {key: number} once the page has drawn what it shows now (two animation
// frames later).
std::string report_when_drawn(const std::string& key, int number);

// Answers a page's "report" call into `reports`; false for any other command.
bool take_report(Reports& reports, fw::Invoke& call);

// A host for tests of pages alone: the windows', shortcuts' and tray's events are not theirs.
class PageOnlyHost : public fw::BackendHost {
public:
    void window_event(const std::string&, fw::WindowEvent&) override {}
    void window_destroyed(const std::string&) override {}
    void shortcut_event(const fw::Shortcut&, fw::ShortcutState) override {}
    void tray_menu_event(const std::string&, const std::string&) override {}
    void tray_icon_event(const std::string&, const fw::TrayEvent&) override {}
    // The program's own scheme and bridge names, as the shipped pages expect them.
    fw::PageNames page_names() const override { return tavrin::page_names(); }
};

// A call that reached a page host, and whether the host let it run.
struct SeenCall {
    std::string command;
    fw::Json args;
    std::string window_label;
    std::string origin;
    bool allowed = true;
};

// Serves the pages a test adds by name and records every call that reaches it: calls it lets
// run get `report_command` answered and any other command refused as not found.
class ServingHost : public PageOnlyHost {
public:
    ServingHost(std::string report_command, std::chrono::milliseconds deadline)
        : report_command_(std::move(report_command)), deadline_(deadline) {}

    void add_page(const std::string& path, const std::string& body, const std::string& mime = "text/html");
    void page_invoke(fw::Invoke call) override;
    std::optional<fw::Asset> asset(const std::string& path) override;

    // The first call that matches, waited for up to the host's deadline.
    std::optional<SeenCall> wait_call(const std::function<bool(const SeenCall&)>& wanted);
    // The first report of `step`.
    std::optional<SeenCall> wait_report(const std::string& step);
    std::size_t calls_named(const std::string& command);

protected:
    // Whether a call may run; the others are refused as not allowed.
    virtual bool allows(const fw::Invoke&) { return true; }

private:
    const std::string report_command_;
    const std::chrono::milliseconds deadline_;
    std::mutex mutex_;
    std::map<std::string, fw::Asset> pages_;
    Collected<SeenCall> calls_;
};

// A 400×300 window titled by its label, showing `url`.
fw::WindowOptions small_window(const std::string& label, fw::WebviewUrl url);

// The window made on `backend`; null, and a test failure, when it could not be.
std::shared_ptr<fw::WindowBackend> open_window(fw::Backend& backend, const fw::WindowOptions& options);

// Runs the backend's loop here: `on_start` (when given) once it has started, then `scenario`
// on a thread of its own; the loop ends with code 0 when it returns. The loop's exit code.
int run_with_driver(fw::Backend& backend, const std::function<void()>& on_start, const std::function<void()>& scenario);

// Builds the application and runs its loop here. At set-up an AppState with its window manager
// is managed and `before` runs; then `scenario` runs on a thread of its own and the application
// exits when it returns.
void run_with_driver(fw::AppBuilder& builder, fw::AppContext context,
                     const std::function<void(fw::AppHandle&, state::AppState&)>& before,
                     const std::function<void(fw::AppHandle&)>& scenario);

// A test of pages in real web views on the GTK backend, served by `Host`.
template <class Host>
class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
        backend_ = fw::gtk::make_backend();
        backend_->attach(&host_);
    }
    void TearDown() override {
        if (backend_) backend_->attach(nullptr);
    }
    int run(std::function<void()> on_start, std::function<void()> scenario) {
        return run_with_driver(*backend_, on_start, scenario);
    }
    std::shared_ptr<fw::WindowBackend> open(const fw::WindowOptions& options) {
        return open_window(*backend_, options);
    }

    Host host_;
    std::unique_ptr<fw::Backend> backend_;
};

}  // namespace tavrin::test
