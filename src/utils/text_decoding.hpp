#pragma once
// Text from the network in the character set its reply names, as UTF-8: for error bodies that
// are only shown or logged, so nothing in them can fail the reading.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::utils {

// The charset parameter of a Content-Type value ("text/html; charset=ISO-8859-1"), as it is
// written, without quotes; none when it names none.
std::optional<std::string> charset_of(std::string_view content_type);
// The bytes read in `charset` as UTF-8; what cannot be read becomes U+FFFD. A charset the
// system does not know, or none, reads them as UTF-8.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace tavrin::utils
