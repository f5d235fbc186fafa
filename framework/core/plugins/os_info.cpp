#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

// The pages ask nothing of it; native code calls fw::os_info() directly.
std::unique_ptr<Plugin> os_info() { return make_plugin("os", nullptr); }

}  // namespace fw::plugins
