/*
 * Registers the framework's app, event and window commands on an AppCore. The app commands answer
 * from the app context. listen hands out increasing ids from one counter that all listen calls
 * share, unlisten only acknowledges, and emit broadcasts a named event with an optional payload.
 * Each window command picks its target by the optional label argument, runs one Window member, and
 * resolves with null or rejects with that member's error.
 */
#include "core_commands.hpp"

#include <atomic>

#include "app_core.hpp"

namespace fw {
namespace {

// The label a window command acts on: its "label" argument, else the calling window.
Result<std::string> target_label(const Invoke& call) {
    // A label of the wrong type is an error; a null or absent label means the calling window.
    auto label = args::optional_string(call, "label");
    if (!label) return label.failure();
    return label.value().value_or(call.window_label);
}

// The member pointer is captured by value, so one helper builds all five window commands, each
// under "plugin:window|" followed by its name.
void window_command(AppCore& core, const std::string& name, Status (Window::*operation)() const) {
    core.register_command("plugin:window|" + name, [operation](AppHandle& app, Invoke& call) {
        auto label = target_label(call);
        if (!label) {
            call.resolver.reject(label.error());
            return;
        }
        auto window = app.get_window(label.value());
        if (!window) {
            call.resolver.reject(kWindowNotFound);
            return;
        }
        Status done = ((*window).*operation)();
        if (done) {
            call.resolver.resolve(nullptr);
        } else {
            call.resolver.reject(done.error());
        }
    });
}

}  // namespace

void register_core_commands(AppCore& core) {
    core.register_command("plugin:app|version",
                          [](AppHandle& app, Invoke& call) { call.resolver.resolve(app.context().version); });
    core.register_command("plugin:app|name",
                          [](AppHandle& app, Invoke& call) { call.resolver.resolve(app.context().product_name); });
    core.register_command("plugin:app|identifier",
                          [](AppHandle& app, Invoke& call) { call.resolver.resolve(app.context().identifier); });

    // Pages keep their listeners themselves and every event reaches every page; the core
    // only hands out the ids that the pages' unlisten calls give back.
    auto next_listener = std::make_shared<std::atomic<std::uint64_t>>(1);
    // The shared_ptr gives every copy of this lambda one counter, and fetch_add returns the old
    // value, so the first listen gets 1, the next 2, even with concurrent calls.
    core.register_command("plugin:event|listen", [next_listener](AppHandle&, Invoke& call) {
        call.resolver.resolve(next_listener->fetch_add(1));
    });
    core.register_command("plugin:event|unlisten", [](AppHandle&, Invoke& call) { call.resolver.resolve(nullptr); });
    core.register_command("plugin:event|emit", [](AppHandle& app, Invoke& call) {
        auto event = args::required_string(call, "event");
        if (!event) {
            call.resolver.reject(event.error());
            return;
        }
        // A missing payload, or arguments that are not an object, emit a null payload.
        Json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : Json();
        Status sent = app.emit(event.value(), payload);
        if (sent) {
            call.resolver.resolve(nullptr);
        } else {
            call.resolver.reject(sent.error());
        }
    });

    window_command(core, "show", &Window::show);
    window_command(core, "hide", &Window::hide);
    window_command(core, "close", &Window::close);
    window_command(core, "set_focus", &Window::set_focus);
    window_command(core, "center", &Window::center);
}

}  // namespace fw
