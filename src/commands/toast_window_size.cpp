/*
 * Sizes and places the toast window in physical pixels: a new height keeps the bottom edge where
 * it was, and placement centres the toast over the pill with a scaled gap.
 */
#include "commands/toast_window_size.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "commands/toast.hpp"
#include "state/floating_window.hpp"

namespace tavrin {

fw::Status set_toast_window_height(const fw::AppHandle& app, double height) {
    auto window = app.get_window(kToastWindowLabel);
    if (!window) return {};
    // Rounded first, then clamped: 60.4 asks for 60, 30 for 48 and 120 for 88.
    const double wanted = std::clamp(std::round(height), kToastHeight, kToastMaxHeight);
    auto position = window->outer_position();
    if (!position) return position.failure();
    auto size = window->outer_size();
    if (!size) return size.failure();
    auto scale = window->scale_factor();
    if (!scale) return scale.failure();
    // Position and size are physical, so the new height is scaled to match: 88 logical at factor
    // 1.5 is 132 physical.
    const auto physical_height = static_cast<std::int64_t>(std::lround(wanted * scale.value()));
    // The bottom edge is the same before and after every change, so a reading taken while an
    // earlier change is still on its way to the window system gives the same place.
    const std::int64_t bottom = position.value().y + static_cast<std::int64_t>(size.value().height);
    // set_size takes logical units, and the top is then moved so the old bottom holds: a bottom at
    // 900 with a height of 132 gives a top at 768.
    if (auto resized = window->set_size(kToastWidth, wanted); !resized) return resized;
    return window->set_position(
        fw::PhysicalPosition{position.value().x, static_cast<std::int32_t>(bottom - physical_height)});
}

}  // namespace tavrin

namespace tavrin {

void place_toast_above_pill(const fw::AppHandle& app) {
    auto toast = app.get_window(kToastWindowLabel);
    auto pill = app.get_window(kPillWindowLabel);
    if (!toast || !pill) return;
    auto corner = pill->outer_position();
    auto size = pill->outer_size();
    auto toast_size = toast->outer_size();
    auto scale = toast->scale_factor();
    if (!corner || !size || !toast_size || !scale) return;
    const double factor = scale.value();
    const double centre = corner.value().x + size.value().width / 2.0;
    // The fixed toast width, scaled, is centred on the pill: a pill at x 1000 with width 200 at
    // factor 2 gives a centre of 1100 and an x of 700.
    const double x = centre - kToastWidth * factor / 2;
    // The measured toast height is already physical, so only the gap is scaled: a pill top at 800,
    // a toast height of 96 and factor 2 give a y of 692.
    const double y = corner.value().y - toast_size.value().height - kToastGapAbovePill * factor;
    (void)toast->set_position(
        fw::PhysicalPosition{static_cast<std::int32_t>(std::lround(x)), static_cast<std::int32_t>(std::lround(y))});
}

}  // namespace tavrin
