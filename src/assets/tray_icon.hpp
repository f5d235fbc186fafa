#pragma once
// The tray icon image, compiled into the program from tray-icon.png (300 x 300, 8-bit RGBA).
#include <cstdint>
#include <span>

namespace tavrin::assets {

std::span<const std::uint8_t> tray_icon_png();

}  // namespace tavrin::assets
