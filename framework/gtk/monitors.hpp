#pragma once
// Monitors as GDK sees them, in physical pixels.
#include <optional>
#include <vector>

#include <gdk/gdk.h>

#include "framework/window.hpp"

namespace fw::gtk {

Monitor describe_monitor(GdkMonitor* monitor);
std::vector<Monitor> all_monitors();
std::optional<Monitor> primary_monitor();

}  // namespace fw::gtk
