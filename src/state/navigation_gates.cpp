/*
 * Decides from a URL's scheme, host and port whether a window may load it, or whether a clicked
 * link should go to the system browser. Local pages and the main window have separate gates, and
 * the main window's gate depends on the build kind.
 */
#include "state/navigation_gates.hpp"

#include "config/build_config.hpp"
#include "utils/domain.hpp"
#include "utils/web_address.hpp"

namespace tavrin {
namespace {

using utils::web_address::url_host;
using utils::web_address::url_port;
using utils::web_address::url_scheme;

// Matches the domain itself or a subdomain of it. With domain example.org, "a.example.org" passes,
// but "badexample.org" fails because the leading dot is required. Empty inputs never match.
bool is_under(const std::string& host, const std::string& domain) {
    if (domain.empty() || host.empty()) return false;
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

}  // namespace

bool local_window_may_navigate(const std::string& url) {
    // Requires the page scheme, a host of exactly "localhost" and no explicit port. A URL that
    // names any port is refused.
    return url_scheme(url) == config::kPageScheme && url_host(url) == "localhost" && url_port(url).empty();
}

bool local_window_opens_externally(const std::string& url) {
    const std::string scheme = url_scheme(url);
    // Only http or https links that have a host go outside; any other scheme is not handed to the
    // browser.
    return (scheme == "https" || scheme == "http") && !url_host(url).empty();
}

bool main_window_may_navigate(const std::string& url) {
    return main_window_may_navigate_in(url, config::kDevelopmentBuild);
}

bool main_window_may_navigate_in(const std::string& url, bool development_build) {
    const std::string scheme = url_scheme(url);
    const std::string host = url_host(url);
    // An https URL is decided by the allowed-domain check alone, in every build.
    if (scheme == "https") return utils::domain::is_allowed_domain(host);
    // Plain http only for a development build's own host.
    return development_build && scheme == "http" && is_under(host, config::kDevelopmentHost);
}

// The web application's links to other sites, http ones included, as its link handler sends them.
bool main_window_opens_externally(const std::string& url) { return local_window_opens_externally(url); }

}  // namespace tavrin
