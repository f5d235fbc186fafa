#pragma once
// Web addresses as the application reads them, through the framework's one URL parser.
#include <string>

#include "framework/result.hpp"

namespace tavrin::utils::web_address {

// An absolute URL (any scheme) in the parser's normalised form, or the parser's error text.
fw::Result<std::string> parse_absolute_url(const std::string& text);

// `reference` (absolute, "//host/…", "/path", "path", "../path") read against the absolute
// `base`, as a browser follows a link: the absolute result, or the parser's error text.
fw::Result<std::string> resolve_reference(const std::string& base, const std::string& reference);

// The host part without the port; empty when the URL has none or cannot be read, and empty
// when a browser would read a different host out of it than the parser does.
std::string url_host(const std::string& url);

// The scheme in lower case and the port as written ("" when none); both empty when the URL
// cannot be read.
std::string url_scheme(const std::string& url);
std::string url_port(const std::string& url);

}  // namespace tavrin::utils::web_address
