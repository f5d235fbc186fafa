#pragma once
// The one URL parser of the framework and the application: libcurl's URL API, read into parts.
// The access check, the navigation gates, the updater and the HTTP clients all read addresses
// here, so they never disagree about which host an address names.
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace fw::url {

// An absolute URL with an authority ("scheme://…") as the parser reads it.
struct Url {
    std::string scheme;                   // lower case
    std::optional<std::string> user;      // none when the URL carries no user information
    std::optional<std::string> password;  // none when the URL carries no password
    std::string host;                     // case kept, an IPv6 literal in brackets; "" for file:///x
    std::string port;                     // decimal; "" when none is written
    std::string path;                     // still percent-encoded; "/" when none is written
    std::optional<std::string> query;     // without its "?"
    std::optional<std::string> fragment;  // without its "#"
    std::string text;                     // the whole URL in the parser's normal form
};

// What keeps a text from being read as a URL, for callers that tell the cases apart.
enum class Fault { NotAbsolute, Host, NoHost, Port, Other };

// Reads `text` as an absolute URL of any scheme, or gives the parser's error text (and, through
// `fault` when given, its kind). Addresses without an authority (about:, data:, mailto:) are not
// read; scheme_of names their scheme.
Result<Url> parse(std::string_view text, Fault* fault = nullptr);

// `reference` (absolute, "//host/…", "/path", "path", "../path") read against the absolute
// `base`, as a browser follows a link: the absolute result, or the parser's error text.
Result<std::string> resolve(std::string_view base, std::string_view reference);

// The scheme of any absolute address in lower case, those without an authority included
// ("mailto:a@b" gives "mailto"); "" when `text` does not begin with a scheme and a colon.
std::string scheme_of(std::string_view text);

// The port a web origin leaves out for `scheme` (http and ws 80, https and wss 443, ftp 21).
std::optional<int> default_port(std::string_view scheme);

// scheme://host[:port] of a URL (scheme and host lower-cased, the scheme's default port left out),
// or "null" when the URL has no host (about:blank, data:, blob:, file: …).
std::string origin(std::string_view text);

// Whether `text` writes the host right after "scheme://" (and any user information) as the parser
// reads it, letter case aside. The parser also reads "https:///x" as host "x", "0177.0.0.1" and
// "127.1" as 127.0.0.1 and percent-encoded hosts decoded: forms a person reads otherwise.
bool host_written_as_read(std::string_view text, const Url& url);

}  // namespace fw::url
