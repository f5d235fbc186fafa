#pragma once
// Small text helpers that every layer shares: ASCII letter case and UTF-8 cuts.
#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

// The text with A-Z made a-z and every other byte as it is, whatever the process locale.
std::string ascii_lower(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary; a shorter
// text whole.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace fw
