#include "utils/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tavrin::utils {

bool is_blank(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t index = 0;
    while (index < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) == 0) return false;
    }
    return true;
}

}  // namespace tavrin::utils
