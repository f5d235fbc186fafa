/*
 * Gives pages two commands: one ends the app with an exit code, the other restarts it. Each
 * answers the page before acting.
 */
#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

std::unique_ptr<Plugin> process() {
    return make_plugin("process", [](AppHandle& app) -> Status {
        core_of(app).register_command("plugin:process|exit", [](AppHandle& handle, Invoke& call) {
            int code = 0;
            // With no "code" key, or args that are not an object, the exit code stays 0. A code
            // that is not an integer is refused, and nothing ends.
            if (call.args.is_object() && call.args.contains("code")) {
                const Json& value = call.args["code"];
                if (!value.is_number_integer()) {
                    call.resolver.reject(args::error_text(call, "code", "expected an integer"));
                    return;
                }
                code = value.get<int>();
            }
            // Resolved before exit or restart is asked for, so the page gets its answer first.
            call.resolver.resolve(nullptr);
            handle.exit(code);
        });
        core_of(app).register_command("plugin:process|restart", [](AppHandle& handle, Invoke& call) {
            call.resolver.resolve(nullptr);
            handle.restart();
        });
        return {};
    });
}

}  // namespace fw::plugins
