#pragma once
// The toast window's size: one line of text fits the window it is created with; a longer text
// makes its page ask for more height, and the window grows upwards, so that its bottom edge
// keeps its distance above the pill.
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin {

inline constexpr double kToastWidth = 400;
inline constexpr double kToastHeight = 48;
// Three lines of the page's text; a longer one is cut short by the page itself.
inline constexpr double kToastMaxHeight = 88;

// The toast sits centred over the pill, its bottom edge this far above the pill's top edge.
inline constexpr double kToastGapAbovePill = 6;

// Moves the toast window over the pill wherever the pill is (or will be shown): a pill kept
// inside a small work area is not where it was made, and the toast goes with it. Nothing
// without either window.
void place_toast_above_pill(const fw::AppHandle& app);

// Command of the toast page: the window's inner height becomes `height` (logical pixels, held
// between the one-line and the three-line height), its width and bottom edge stay.
fw::Status set_toast_window_height(const fw::AppHandle& app, double height);

}  // namespace tavrin
