#include "utils/text_cut.hpp"

namespace tavrin::utils {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back off the continuation bytes of the character the budget would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string cut_error_text(std::string_view text) { return std::string(utf8_prefix(text, kErrorTextLimitBytes)); }

}  // namespace tavrin::utils
