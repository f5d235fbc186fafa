#pragma once
// Texts from outside (a page, a server, a file) made fit for a log line: cut to a budget and
// escaped, so that no such text can make a line long or start a line of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace fw::log {

// What a line shows of a text from outside by default.
inline constexpr std::size_t kOutsideTextBytes = 1024;

// The text with every control character escaped (\n, \r, \t, \xNN; C1 controls and the
// Unicode line and paragraph separators as \uNNNN) and every byte that is not well-formed UTF-8
// as \xNN: what a log line holds can never start a line of its own.
std::string one_line(std::string_view text);
// A text from outside as a log line may show it: its first `max_bytes` bytes (the longest
// prefix that ends on a character boundary), made one_line.
std::string outside_text(std::string_view text, std::size_t max_bytes = kOutsideTextBytes);

}  // namespace fw::log
