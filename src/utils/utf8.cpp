/*
 * Checks and repairs UTF-8 with ICU's U8_NEXT, which yields a negative code point for each
 * ill-formed sequence; lossy decoding returns valid input unchanged.
 */
#include "utils/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace tavrin::utils {

bool is_valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t index = 0;
    while (index < length) {
        UChar32 c = 0;
        U8_NEXT(data, index, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::string text;
    text.reserve(bytes.size());
    std::int32_t index = 0;
    while (index < length) {
        const std::int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(data, index, length, c);
        // U8_NEXT has already moved index past the ill-formed bytes it read, so they become a
        // single U+FFFD.
        if (c < 0) {
            text += "\xEF\xBF\xBD";
        } else {
            // Well-formed characters are copied as their original bytes.
            text.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
        }
    }
    return text;
}

}  // namespace tavrin::utils
