#pragma once
// Texts cut to a byte budget without splitting a UTF-8 character: log previews and the error
// texts that reach the log and the pages (a server may answer with megabytes).
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/text.hpp"

namespace tavrin::utils {

// Error texts shown to pages or written to the log keep at most this many bytes.
inline constexpr std::size_t kErrorTextLimitBytes = 1024;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary; a shorter
// text whole. The framework's, which cuts its log lines the same way.
using fw::utf8_prefix;
// utf8_prefix to kErrorTextLimitBytes, as an owned text.
std::string cut_error_text(std::string_view text);

}  // namespace tavrin::utils
