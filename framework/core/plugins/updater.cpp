#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

std::unique_ptr<Plugin> updater(UpdaterConfig config) {
    return make_plugin("updater", [config = std::move(config)](AppHandle& app) -> Status {
        app.manage(std::make_shared<UpdaterConfig>(config));
        return {};
    });
}

}  // namespace fw::plugins
