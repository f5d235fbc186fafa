#pragma once
// Page addresses: the origin a call is checked with, and the embedded pages' addresses.
#include <optional>
#include <string>

namespace fw::gtk {

// scheme://host[:port] of an absolute URL (scheme and host lower-cased, the scheme's default
// port left out), or "null" when the URL has no host (about:blank, data:, blob: …).
std::string url_origin(const std::string& url);

// The address of an embedded page: <scheme>://localhost/<path>.
std::string app_url(const std::string& scheme, const std::string& path);

// The asset path a <scheme>://localhost address names, still percent-encoded ("" and "/"
// name "index.html"), or none for any other address.
std::optional<std::string> asset_path(const std::string& scheme, const std::string& url);

}  // namespace fw::gtk
