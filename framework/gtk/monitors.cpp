/*
 * Describes the monitors of GDK's default display in physical pixels: describe_monitor multiplies
 * the logical geometry GDK reports by the monitor's integer scale factor, and both lookups pass
 * each monitor they find through it. With no default display, the list is empty and the primary is
 * none.
 */
#include "monitors.hpp"

namespace fw::gtk {

Monitor describe_monitor(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    Monitor described;
    // A monitor with no model string gets an empty name.
    described.name = model ? model : "";
    // Example: logical position (1280, 0) and size 1280×720 at scale 2 come out as (2560, 0) and
    // 2560×1440.
    described.position = {area.x * scale, area.y * scale};
    described.size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)};
    described.scale_factor = scale;
    return described;
}

std::vector<Monitor> all_monitors() {
    std::vector<Monitor> found;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return found;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) found.push_back(describe_monitor(monitor));
    return found;
}

std::optional<Monitor> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a primary output configured: the first one stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe_monitor(monitor);
}

}  // namespace fw::gtk
