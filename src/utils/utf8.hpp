#pragma once
// Bytes from the network as UTF-8 text: a check, and a lossy decoding for texts that are only
// shown or logged.
#include <string>
#include <string_view>

namespace tavrin::utils {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tavrin::utils
