#include "utils/text_decoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "framework/text.hpp"
#include "utils/utf8.hpp"
#include "utils/white_space.hpp"

namespace tavrin::utils {
namespace {

// Longer than any charset name registered; anything longer is no charset.
constexpr std::size_t kLongestCharsetName = 64;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct IconvCloser {
    void operator()(void* handle) const { ::iconv_close(static_cast<iconv_t>(handle)); }
};

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
    // Parameters follow the media type, each "; name=value", the value a token or quoted.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        std::string_view parameter = content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        at = next;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (fw::ascii_lower(trim_white_space(parameter.substr(0, equals))) != "charset") continue;
        std::string_view value = trim_white_space(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset) {
    if (!charset || charset->size() > kLongestCharsetName) return lossy_utf8(bytes);
    const std::string name = fw::ascii_lower(*charset);
    if (name == "utf-8" || name == "utf8") return lossy_utf8(bytes);
    const iconv_t opened = ::iconv_open("UTF-8", charset->c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
    const std::unique_ptr<void, IconvCloser> converter(opened);

    std::string text;
    std::vector<char> input(bytes.begin(), bytes.end());
    char* in = input.data();
    std::size_t in_left = input.size();
    std::vector<char> buffer(4096);
    while (in_left > 0) {
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t converted = ::iconv(opened, &in, &in_left, &out, &out_left);
        const int error = converted == static_cast<std::size_t>(-1) ? errno : 0;
        text.append(buffer.data(), buffer.size() - out_left);
        if (error == 0 || error == E2BIG) continue;
        text.append(kReplacement);
        // A sequence cut off at the end of the bytes ends them; an ill-formed one is skipped.
        if (error != EILSEQ) break;
        ++in;
        --in_left;
    }
    // A charset with shift states may owe a last sequence that returns to its first state.
    char* out = buffer.data();
    std::size_t out_left = buffer.size();
    if (::iconv(opened, nullptr, nullptr, &out, &out_left) != static_cast<std::size_t>(-1))
        text.append(buffer.data(), buffer.size() - out_left);
    return text;
}

}  // namespace tavrin::utils
