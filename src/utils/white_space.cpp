/*
 * Walks UTF-8 text one code point at a time with ICU's U8 macros and checks each one against the
 * Unicode White_Space property. The trimmed result is a view into the caller's buffer.
 */
#include "utils/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tavrin::utils {

bool is_blank(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t index = 0;
    // Empty text never enters the loop, so it counts as blank.
    while (index < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        // U8_NEXT sets c negative for an ill-formed sequence, and that ends the scan as a
        // character that is not white space.
        if (c < 0 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) == 0) return false;
    }
    return true;
}

std::string_view trim_white_space(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) == 0) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // U8_PREV steps back but never below start, so the two scans cannot cross. For "  ab " the
        // front scan stops at 2 and the back scan at 4, giving "ab".
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) == 0) break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace tavrin::utils
