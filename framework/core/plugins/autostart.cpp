#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

// Launch arguments would belong to the login entry that the backend writes; the backends'
// entries start the program plainly, which is all the program asks for.
std::unique_ptr<Plugin> autostart(std::vector<std::string> launch_args) {
    (void)launch_args;
    return make_plugin("autostart", [](AppHandle& app) -> Status {
        AppCore& core = core_of(app);
        core.register_command("plugin:autostart|is_enabled", [](AppHandle& handle, Invoke& call) {
            run_as_task(handle, call, [](AppHandle& a, const Invoke& c) {
                auto enabled = a.autostart().is_enabled();
                if (enabled) {
                    c.resolver.resolve(enabled.value());
                } else {
                    c.resolver.reject(enabled.error());
                }
            });
        });
        core.register_command("plugin:autostart|enable", [](AppHandle& handle, Invoke& call) {
            run_as_task(handle, call, [](AppHandle& a, const Invoke& c) { reply_status(c, a.autostart().enable()); });
        });
        core.register_command("plugin:autostart|disable", [](AppHandle& handle, Invoke& call) {
            run_as_task(handle, call, [](AppHandle& a, const Invoke& c) { reply_status(c, a.autostart().disable()); });
        });
        return {};
    });
}

}  // namespace fw::plugins
