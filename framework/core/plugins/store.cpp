#include "framework/plugins.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {

// The stores themselves belong to the core (AppHandle::stores); the pages use none directly.
std::unique_ptr<Plugin> store() { return make_plugin("store", nullptr); }

}  // namespace fw::plugins
