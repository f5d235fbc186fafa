#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

std::unique_ptr<Plugin> shell() {
    return make_plugin("shell", [](AppHandle& app) -> Status {
        // Opens an address with the desktop's handler; AppHandle::open_url refuses anything
        // but http, https, mailto and tel.
        core_of(app).register_command("plugin:shell|open", [](AppHandle& handle, Invoke& call) {
            auto path = args::required_string(call, "path");
            if (!path) {
                call.resolver.reject(path.error());
                return;
            }
            run_as_task(handle, call,
                        [url = path.value()](AppHandle& a, const Invoke& c) { reply_status(c, a.open_url(url)); });
        });
        return {};
    });
}

}  // namespace fw::plugins
