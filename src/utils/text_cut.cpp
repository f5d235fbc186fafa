/*
 * Copies error texts cut to the byte budget at a character boundary.
 */
#include "utils/text_cut.hpp"

namespace tavrin::utils {

std::string cut_error_text(std::string_view text) { return std::string(utf8_prefix(text, kErrorTextLimitBytes)); }

}  // namespace tavrin::utils
