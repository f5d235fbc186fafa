/*
 * Works out where a window's frame goes so that it lies whole inside a monitor's work area.
 * frame_inside and frame_centred do the arithmetic one axis at a time through span_inside.
 * work_area_at picks the monitor for a point, and work_area_of finds that monitor's work area,
 * falling back to the X desktop's _NET_WORKAREA when GDK reports the whole monitor.
 */
#include "window_placement.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace fw::gtk {
namespace {

// One axis: a span of `length` asked to start at `start`, kept inside [`low`, `low + room`).
std::pair<int, int> span_inside(int low, int room, int start, int length) {
    // The span is cut down to the room, and a room of zero or less counts as 1, so the clamp's
    // upper bound never falls below `low`. Example: low 0, room 1000, start 900, length 300 keeps
    // 300 and clamps the start into [0, 700], giving 700.
    const int kept = std::min(length, std::max(room, 1));
    return {std::clamp(start, low, low + std::max(room, 1) - kept), kept};
}

// The window manager's work area of the current desktop (_NET_WORKAREA), in GDK's pixels.
std::optional<GdkRectangle> desktop_work_area(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    GdkWindow* root = gdk_screen_get_root_window(screen);
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    const gboolean found = gdk_property_get(root, gdk_atom_intern_static_string("_NET_WORKAREA"),
                                            gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type,
                                            &format, &length, &data);
    if (!found || !data) return std::nullopt;
    // Format 32 comes as longs, four per desktop.
    const auto* values = reinterpret_cast<const long*>(data);
    // gdk_property_get reports `length` in bytes, and format-32 items each take a long in the
    // buffer, so this counts longs rather than 32-bit values.
    const int count = format == 32 ? length / static_cast<int>(sizeof(long)) : 0;
    const int desktop = static_cast<int>(gdk_x11_screen_get_current_desktop(screen));
    // A desktop number that is negative or has no four entries in the property falls back to the
    // first desktop's values.
    const int first = desktop >= 0 && 4 * desktop + 3 < count ? 4 * desktop : 0;
    std::optional<GdkRectangle> area;
    if (first + 3 < count) {
        // The property is in device pixels, and dividing by the root window's scale gives GDK's
        // logical pixels; for example, 3840 at scale 2 becomes 1920.
        const int scale = std::max(1, gdk_window_get_scale_factor(root));
        area = GdkRectangle{static_cast<int>(values[first]) / scale, static_cast<int>(values[first + 1]) / scale,
                            static_cast<int>(values[first + 2]) / scale, static_cast<int>(values[first + 3]) / scale};
    }
    // The returned buffer is freed whether or not four values were found.
    g_free(data);
    return area;
}

}  // namespace

GdkRectangle frame_inside(const GdkRectangle& area, const FrameMargins& margins, int x, int y, int width, int height) {
    const auto [left, frame_width] = span_inside(area.x, area.width, x, width + margins.left + margins.right);
    const auto [top, frame_height] = span_inside(area.y, area.height, y, height + margins.top + margins.bottom);
    return GdkRectangle{left, top, frame_width, frame_height};
}

GdkRectangle frame_centred(const GdkRectangle& area, const FrameMargins& margins, int width, int height) {
    // The frame is capped at the area before the slack is halved, so a frame too large for the
    // area gets no slack and starts at its corner. Example: area 1920 wide, page 800, margins 10
    // and 10 give a frame of 820, with its left edge at (1920 - 820) / 2 = 550.
    const int frame_width = std::min(width + margins.left + margins.right, area.width);
    const int frame_height = std::min(height + margins.top + margins.bottom, area.height);
    return frame_inside(area, margins, area.x + (area.width - frame_width) / 2,
                        area.y + (area.height - frame_height) / 2, width, height);
}

GdkRectangle work_area_of(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // GDK reads the window manager's work area for the primary monitor only, and an X server
    // without a primary output has none: the desktop's work area then bounds the monitor.
    const bool whole =
        area.x == geometry.x && area.y == geometry.y && area.width == geometry.width && area.height == geometry.height;
    if (whole) {
        if (auto desktop = desktop_work_area(gdk_monitor_get_display(monitor))) {
            GdkRectangle both{};
            // The desktop's area replaces the monitor's geometry only where the two overlap; with
            // no overlap the whole geometry stays.
            if (gdk_rectangle_intersect(&geometry, &*desktop, &both)) area = both;
        }
    }
    return area;
}

GdkRectangle work_area_at(GdkDisplay* display, int x, int y) {
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    // When no monitor holds the point, the primary one is used, then the first one listed.
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    // With no monitor at all, a huge area starting at the point is returned; it is halved to keep
    // `low + room` in span_inside within int range for ordinary coordinates.
    if (!monitor) return GdkRectangle{x, y, G_MAXINT / 2, G_MAXINT / 2};
    return work_area_of(monitor);
}

}  // namespace fw::gtk
