#include "framework/log_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "framework/text.hpp"

namespace fw::log {
namespace {

// The length of the well-formed UTF-8 sequence at `at` and its code point; 0 when ill-formed.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    // Lead bytes 0xC0-0xC1 (always overlong) and 0xF5-0xFF (beyond U+10FFFF) fall to the else
    // branch, as do stray continuation bytes 0x80-0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // Example: E0 80 80 decodes to 0, below the minimum 0x800, so this overlong form is refused.
    // ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
    if (code_point < minimum || code_point > 0x10FFFF || surrogate) return 0;
    return length;
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                // Example: ESC 0x1B becomes \x1b, and DEL 0x7F becomes \x7f.
                out += fmt::format("\\x{:02x}", c);
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, at, code_point);
        // Only the lead byte is escaped and scanning resumes at the next byte, so each following
        // byte gets its own check.
        if (length == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++at;
            continue;
        }
        // The range U+0080-U+009F includes NEL (U+0085), which some readers treat as a line break.
        const bool breaks_lines =
            (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029;
        if (breaks_lines) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string outside_text(std::string_view text, std::size_t max_bytes) {
    return one_line(utf8_prefix(text, max_bytes));
}

}  // namespace fw::log
