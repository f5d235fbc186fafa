#pragma once
// What the plug-ins share: a plug-in made of a name and an init function, access to the core
// for registering page commands, and the reply helpers those commands use.
#include <functional>
#include <memory>
#include <string>

#include "../app_core.hpp"
#include "framework/app.hpp"

namespace fw::plugins {

using InitFn = std::function<Status(AppHandle& app)>;

class FunctionPlugin final : public Plugin {
public:
    FunctionPlugin(std::string name, InitFn init) : name_(std::move(name)), init_(std::move(init)) {}
    std::string name() const override { return name_; }
    Status init(AppHandle& app) override { return init_ ? init_(app) : Status{}; }

private:
    std::string name_;
    InitFn init_;
};

inline std::unique_ptr<Plugin> make_plugin(std::string name, InitFn init) {
    return std::make_unique<FunctionPlugin>(std::move(name), std::move(init));
}

inline AppCore& core_of(const AppHandle& app) { return *app.core(); }

// Answers a call with null on success or the error text.
inline void reply_status(const Invoke& call, const Status& status) {
    if (status) {
        call.resolver.resolve(nullptr);
    } else {
        call.resolver.reject(status.error());
    }
}

// Runs a command that may block (a dialog, the desktop's launcher) as a task, off the main thread.
inline void run_as_task(AppHandle& app, const Invoke& call, std::function<void(AppHandle&, const Invoke&)> body) {
    app.spawn(call.command, [app, call, body = std::move(body)]() mutable { body(app, call); });
}

}  // namespace fw::plugins
