#pragma once
// Blank text as speech recognisers produce it: any mix of Unicode white space.
#include <string_view>

namespace tavrin::utils {

// True for the empty text and for text of Unicode white space only; ill-formed UTF-8 counts
// as a character.
bool is_blank(std::string_view utf8);
// The text without Unicode white space at either end; ill-formed UTF-8 is not white space.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace tavrin::utils
