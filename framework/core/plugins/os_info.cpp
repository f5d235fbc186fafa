#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

// Pages ask only for the OS type (it picks key labels and reserved shortcuts); native code
// calls fw::os_info() directly.
std::unique_ptr<Plugin> os_info() {
    return make_plugin("os", [](AppHandle& app) -> Status {
        core_of(app).register_command("plugin:os|os_type",
                                      [](AppHandle&, Invoke& call) { call.resolver.resolve(fw::os_info().platform); });
        return {};
    });
}

}  // namespace fw::plugins
