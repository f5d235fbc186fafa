#pragma once
// Where a window goes when it is shown: its frame whole inside the work area of the monitor
// that shows it. Plain arithmetic on rectangles in GDK's logical pixels, so it holds for any
// scale factor.
#include <gdk/gdk.h>

namespace fw::gtk {

// What the window manager adds around the page (title bar, borders); zero for a bare window.
struct FrameMargins {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// The frame's rectangle for a page of `width` x `height` whose frame's corner is asked for at
// (`x`, `y`), moved and shrunk until it lies inside `area`. A frame wider or taller than the
// area is shrunk to it (the page keeps what is left after the margins) and starts at its edge.
GdkRectangle frame_inside(const GdkRectangle& area, const FrameMargins& margins, int x, int y, int width, int height);

// The same frame centred in `area`, shrunk to it when it does not fit.
GdkRectangle frame_centred(const GdkRectangle& area, const FrameMargins& margins, int width, int height);

// The work area of the monitor at that point (the nearest one when none holds it): the
// monitor less the panels and docks that the window manager keeps windows away from.
GdkRectangle work_area_at(GdkDisplay* display, int x, int y);
GdkRectangle work_area_of(GdkMonitor* monitor);

}  // namespace fw::gtk
