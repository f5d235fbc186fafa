#pragma once
// A headless application for the state, window-manager and action tests: declared windows by
// label, AppState and ActionStateManager managed, a temporary store folder and a memory sink.
#include "support/log_capture.hpp"
#include "support/scoped_test_env.hpp"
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
    StateTempDir() : TempDir("tavrin-state") {}
};

inline fw::WindowOptions hidden_window(const std::string& label) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::WebviewUrl::app(label + ".html");
    options.title = label;
    options.visible = false;
    options.focused = false;
    return options;
}

// One running headless application per object.
class StateApp {
public:
    explicit StateApp(const std::vector<std::string>& window_labels,
                      std::vector<fw::Monitor> monitors = {}, bool replace_monitors = false) {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        backend_ = backend.get();
        if (replace_monitors) backend_->set_monitors(std::move(monitors));
        fw::AppContext context{"com.tavrin.statetest", "State Test", "1.0.3", {}, {}};
        for (const auto& label : window_labels) context.windows.push_back(hidden_window(label));
        fw::AppBuilder builder(std::move(backend));
        builder.store_directory(dir_.path() / "data");
        auto app = builder.build(std::move(context));
        if (!app.ok()) throw std::runtime_error(app.error());
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);
        app_state_ = state::AppState::create();
        actions_ = std::make_shared<services::ActionStateManager>();
        handle().manage(app_state_);
        handle().manage(actions_);
    }
    ~StateApp() { runner_->stop(); }

    fw::AppHandle handle() const { return runner_->handle(); }
    fw::headless::HeadlessBackend& backend() { return *backend_; }
    state::AppState& app_state() { return *app_state_; }
    services::ActionStateManager& actions() { return *actions_; }
    std::shared_ptr<fw::headless::HeadlessPage> page(const std::string& label) { return backend_->page(label); }
    fw::Window window(const std::string& label) {
        auto found = handle().get_window(label);
        if (!found) throw std::runtime_error("no window " + label);
        return *found;
    }
    std::size_t count_events(const std::string& page_label, const std::string& event) {
        auto target = page(page_label);
        return target ? target->events_named(event).size() : 0;
    }

private:
    StateTempDir dir_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
    std::shared_ptr<state::AppState> app_state_;
    std::shared_ptr<services::ActionStateManager> actions_;
};

inline fw::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale) {
    return fw::Monitor{"TEST-1", fw::PhysicalPosition{0, 0}, fw::PhysicalSize{width, height}, scale};
}

}  // namespace tavrin::test
