#pragma once
// A running headless application for the tests: a private folder whose "data" is the store
// folder, hidden windows by label (each with its page "<label>.html"), optional virtual time and
// builder settings; what the pages heard and what the desktop did can be read back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/json.hpp"
#include "support/command_call.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin::test {

inline fw::WindowOptions hidden_window(const std::string& label) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::WebviewUrl::app(label + ".html");
    options.title = label;
    options.visible = false;
    options.focused = false;
    return options;
}

// A window of `label` showing `page` of the application's assets, otherwise as declared by default.
inline fw::WindowOptions page_window(const std::string& label, const std::string& page) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::WebviewUrl::app(page);
    return options;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct TestAppOptions {
    std::string folder_prefix = "tavrin-test";
    std::string identifier = "com.tavrin.test";
    std::string name = "Tavrin Test";
    std::string version = "1.0.3";
    // Hidden windows by label, each with its page "<label>.html".
    std::vector<std::string> windows;
    // Windows declared as given, after those.
    std::vector<fw::WindowOptions> declared_windows;
    // Replaces the backend's monitors when set.
    std::optional<std::vector<fw::Monitor>> monitors;
    std::shared_ptr<fw::Clock> clock;
    // Files written into the store folder before the application starts.
    std::vector<std::pair<std::string, std::string>> files;
    // Anything else the builder needs (command table, window events, plugins).
    std::function<void(fw::AppBuilder&)> configure;
};

class TestApp {
public:
    explicit TestApp(TestAppOptions options) : dir_(options.folder_prefix) {
        for (const auto& [name, bytes] : options.files) write_bytes(store_dir() / name, bytes);
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        backend_ = backend.get();
        if (options.monitors) backend_->set_monitors(std::move(*options.monitors));
        fw::AppContext context{options.identifier, options.name, options.version, {}, {}, tavrin::page_names()};
        for (const auto& label : options.windows) context.windows.push_back(hidden_window(label));
        for (auto& window : options.declared_windows) context.windows.push_back(std::move(window));
        fw::AppBuilder builder(std::move(backend));
        builder.store_directory(store_dir());
        if (options.clock) builder.clock(options.clock);
        if (options.configure) options.configure(builder);
        auto app = builder.build(std::move(context));
        if (!app.ok()) throw std::runtime_error(app.error());
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);
    }
    ~TestApp() { runner_->stop(); }
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    fw::AppHandle handle() const { return runner_->handle(); }
    fw::headless::HeadlessBackend& backend() const { return *backend_; }
    fw::headless::HeadlessRunner& runner() const { return *runner_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path store_dir() const { return dir_.path() / "data"; }

    fw::Window window(const std::string& label) const {
        auto found = handle().get_window(label);
        if (!found) throw std::runtime_error("no window " + label);
        return *found;
    }
    // The payloads of one event as the page in window `label` received them, in order, once the
    // main queue has drained.
    std::vector<fw::Json> events(const std::string& label, const std::string& name) const {
        (void)backend_->drain();
        std::vector<fw::Json> payloads;
        if (auto page = backend_->page(label)) {
            for (const auto& event : page->events_named(name)) payloads.push_back(event.payload);
        }
        return payloads;
    }
    bool visible(const std::string& label) const {
        (void)backend_->drain();
        auto record = backend_->window(label);
        return record && record->visible;
    }
    bool focused(const std::string& label) const {
        (void)backend_->drain();
        auto record = backend_->window(label);
        return record && record->focused;
    }
    // Desktop operations of one kind ("window.show toast", "key v down" …), counted.
    std::size_t operations(const std::string& entry) const {
        (void)backend_->drain();
        std::size_t count = 0;
        for (const auto& done : backend_->oplog().entries()) count += done == entry ? 1 : 0;
        return count;
    }
    fw::Result<fw::Json> call(const std::string& label, const std::string& command,
                              fw::Json args = fw::Json::object()) const {
        return call_command(*backend_, label, command, std::move(args));
    }

private:
    TempDir dir_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
};

}  // namespace tavrin::test
