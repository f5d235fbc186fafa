/*
 * Helpers shared by the real-page tests: script builders, intake of "report" calls, a host that
 * serves added pages and records every call, and two ways to run a GTK loop. Pages and calls are
 * touched on the loop's thread and read on the driver's, so `ServingHost` guards its pages with
 * its mutex and keeps its calls in a `Collected` that wakes waiters. Each `run_with_driver` runs
 * the loop on the calling thread, starts the scenario on a driver thread once the loop is up, and
 * has that thread end the loop when the scenario returns.
 */
#include "page_test_harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "framework/commands.hpp"
#include "state/window_manager.hpp"

namespace tavrin::test {

// `mark` must appear in `script`: a missing mark gives npos as the position, and `replace` then
// throws std::out_of_range.
std::string numbered(std::string script, const std::string& mark, int number) {
    script.replace(script.find(mark), mark.size(), std::to_string(number));
    return script;
}

// `key` goes into the object literal unquoted, so it must be a plain JavaScript name; ("count", 3)
// yields `{ count: 3 }`.
std::string report_when_drawn(const std::string& key, int number) {
    return "requestAnimationFrame(() => requestAnimationFrame(() => window.__TAVRIN__.invoke('report', { " + key +
           ": " + std::to_string(number) + " })));";
}

bool take_report(Reports& reports, fw::Invoke& call) {
    if (call.command != "report") return false;
    reports.add(call.args);
    call.resolver.resolve(nullptr);
    return true;
}

void ServingHost::add_page(const std::string& path, const std::string& body, const std::string& mime) {
    std::lock_guard lock(mutex_);
    pages_[path] = fw::Asset{mime, body};
}

// The call is recorded before it is answered, so a driver waiting on it can proceed before the
// page sees the answer; a refused report command still counts as refused.
void ServingHost::page_invoke(fw::Invoke call) {
    const bool allowed = allows(call);
    calls_.add({call.command, call.args, call.window_label, call.origin, allowed});
    if (!allowed) {
        call.resolver.reject(fw::command_not_allowed_text(call.command));
    } else if (call.command == report_command_) {
        call.resolver.resolve(nullptr);
    } else {
        call.resolver.reject(fw::command_not_found_text(call.command));
    }
}

std::optional<fw::Asset> ServingHost::asset(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = pages_.find(path);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
}

std::optional<SeenCall> ServingHost::wait_call(const std::function<bool(const SeenCall&)>& wanted) {
    return calls_.wait(wanted, deadline_);
}

std::optional<SeenCall> ServingHost::wait_report(const std::string& step) {
    return wait_call(
        [&](const SeenCall& call) { return call.command == report_command_ && call.args.value("step", "") == step; });
}

std::size_t ServingHost::calls_named(const std::string& command) {
    return calls_.count([&](const SeenCall& call) { return call.command == command; });
}

fw::WindowOptions small_window(const std::string& label, fw::WebviewUrl url) {
    fw::WindowOptions options;
    options.label = label;
    options.url = std::move(url);
    options.title = label;
    options.width = 400;
    options.height = 300;
    return options;
}

std::shared_ptr<fw::WindowBackend> open_window(fw::Backend& backend, const fw::WindowOptions& options) {
    auto created = backend.create_window(options);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    return created.ok() ? created.value() : nullptr;
}

int run_with_driver(fw::Backend& backend, const std::function<void()>& on_start,
                    const std::function<void()>& scenario) {
    std::thread driver;
    // `on_start` runs inside the loop's start callback, on the loop's thread, before the scenario
    // thread exists.
    const int code = backend.run_loop([&] {
        if (on_start) on_start();
        driver = std::thread([&] {
            scenario();
            backend.quit(0);
        });
    });
    // The scenario's `quit` ends `run_loop`, so this join waits only for the driver to finish
    // returning.
    if (driver.joinable()) driver.join();
    return code;
}

void run_with_driver(fw::AppBuilder& builder, fw::AppContext context,
                     const std::function<void(fw::AppHandle&, state::AppState&)>& before,
                     const std::function<void(fw::AppHandle&)>& scenario) {
    std::thread driver;
    builder.setup([&](fw::AppHandle& app) -> fw::Status {
        auto state = state::AppState::create();
        app.manage(state);
        state->set_window_manager(WindowManager(app));
        if (before) before(app, *state);
        // The handle is captured by value and the scenario by reference; the join after `run()`
        // keeps `scenario` alive until the thread is done.
        driver = std::thread([app, &scenario]() mutable {
            scenario(app);
            app.exit(0);
        });
        return {};
    });
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app.ok()) << app.error();
    (void)app.value().run();
    if (driver.joinable()) driver.join();
}

}  // namespace tavrin::test
