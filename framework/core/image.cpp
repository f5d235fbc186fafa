#include "framework/image.hpp"

#include <png.h>

#include <string>

namespace fw {
namespace {

// Far beyond any icon; keeps a hostile header from asking for gigabytes.
constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;

std::string reason(const png_image& image, const char* fallback) {
    const std::string message = image.message;
    return message.empty() ? fallback : message;
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
    if (data.empty()) return err("no image data");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        std::string text = reason(image, "not a PNG image");
        png_image_free(&image);
        return err(std::move(text));
    }
    image.format = PNG_FORMAT_RGBA;
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > kMaxPixels) {
        png_image_free(&image);
        return err("image size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                   " is out of range");
    }
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // The simplified API frees its own state when the read ends, failed or not.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string text = reason(image, "the PNG image data is damaged");
        png_image_free(&image);
        return err(std::move(text));
    }
    return out;
}

}  // namespace fw
