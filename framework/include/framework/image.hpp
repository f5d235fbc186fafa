#pragma once
// Images as 8-bit RGBA pixels, and the PNG decoder that produces them.
#include <cstdint>
#include <span>
#include <vector>

#include "framework/result.hpp"

namespace fw {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Any PNG (palette, grey, 16-bit, with or without alpha) converted to 8-bit RGBA.
// The error text is the decoder's reason the data is not a usable PNG.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> data);

}  // namespace fw
