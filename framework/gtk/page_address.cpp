/*
 * Builds and reads the addresses of embedded pages, all of the form <scheme>://localhost/<path>,
 * and hands origin questions to the url module.
 */
#include "page_address.hpp"

#include "framework/text.hpp"
#include "framework/url.hpp"

namespace fw::gtk {

std::string url_origin(const std::string& url) { return url::origin(url); }

std::string app_url(const std::string& scheme, const std::string& path) {
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
    return scheme + "://localhost/" + relative;
}

std::optional<std::string> asset_path(const std::string& app_scheme, const std::string& address) {
    auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    const url::Url& parts = parsed.value();
    if (parts.scheme != ascii_lower(app_scheme)) return std::nullopt;
    // Only the bare host localhost with no port names an asset; any other host, or any explicit
    // port, gives none.
    if (ascii_lower(parts.host) != "localhost" || !parts.port.empty()) return std::nullopt;
    // The path stays as written: the asset lookup decodes it, once.
    std::string path = parts.path;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    return path;
}

}  // namespace fw::gtk
