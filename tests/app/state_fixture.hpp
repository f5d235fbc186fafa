/*
 * Builds a headless test application for the state tests and registers a fresh AppState and
 * ActionStateManager as managed state, so that commands which look them up find them. The TestApp
 * member is built first in the initializer list; both state objects exist only once the
 * constructor body has run. The accessors give tests the backend pages, so each test can read the
 * events delivered to a window by its label.
 */
#pragma once
// A headless application for the state, window-manager and action tests: declared windows by
// label, AppState and ActionStateManager managed, a temporary store folder and a memory sink.
#include "support/log_capture.hpp"
#include "support/scoped_test_env.hpp"
#include "support/test_app.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "services/action_state.hpp"
#include "state/app_state.hpp"

namespace tavrin::test {

class StateTempDir : public TempDir {
public:
    // Uses the same folder prefix as state_app_options, so both kinds of temporary folders share
    // one naming scheme.
    StateTempDir() : TempDir("tavrin-state") {}
};

// The state tests' application: their folder, identifier and name, these hidden windows.
inline TestAppOptions state_app_options(const std::vector<std::string>& window_labels = {}) {
    TestAppOptions options;
    options.folder_prefix = "tavrin-state";
    options.identifier = "com.tavrin.statetest";
    options.name = "State Test";
    // Each label becomes one declared window with a backend page of the same name, which page()
    // and count_events look up.
    options.windows = window_labels;
    return options;
}

// One running headless application per object.
class StateApp {
public:
    // The monitors are used only when replace_monitors is true. Passing a list without the flag
    // keeps the monitors from TestAppOptions' defaults.
    explicit StateApp(const std::vector<std::string>& window_labels, std::vector<fw::Monitor> monitors = {},
                      bool replace_monitors = false)
        : app_(options(window_labels, std::move(monitors), replace_monitors)) {
        app_state_ = state::AppState::create();
        actions_ = std::make_shared<services::ActionStateManager>();
        handle().manage(app_state_);
        handle().manage(actions_);
    }

    fw::AppHandle handle() const { return app_.handle(); }
    fw::headless::HeadlessBackend& backend() { return app_.backend(); }
    state::AppState& app_state() { return *app_state_; }
    services::ActionStateManager& actions() { return *actions_; }
    std::shared_ptr<fw::headless::HeadlessPage> page(const std::string& label) { return backend().page(label); }
    fw::Window window(const std::string& label) { return app_.window(label); }
    std::size_t count_events(const std::string& page_label, const std::string& event) {
        auto target = page(page_label);
        // Answers 0 instead of failing when no page has that label, for example after the window
        // was closed or was never declared.
        return target ? target->events_named(event).size() : 0;
    }

private:
    static TestAppOptions options(const std::vector<std::string>& window_labels, std::vector<fw::Monitor> monitors,
                                  bool replace_monitors) {
        TestAppOptions options = state_app_options(window_labels);
        // The monitors are moved in whole, so an empty list with the flag set leaves the
        // application with no monitors at all.
        if (replace_monitors) options.monitors = std::move(monitors);
        return options;
    }

    TestApp app_;
    std::shared_ptr<state::AppState> app_state_;
    std::shared_ptr<services::ActionStateManager> actions_;
};

inline fw::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale) {
    // Only the size and scale vary; the name and origin are fixed. For example, monitor(2560,
    // 1440, 2.0) is one 2560×1440 screen at (0, 0).
    return fw::Monitor{"TEST-1", fw::PhysicalPosition{0, 0}, fw::PhysicalSize{width, height}, scale};
}

}  // namespace tavrin::test
