#include "framework/capabilities.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "framework/backend.hpp"

namespace fw {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<int> default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::all_of(scheme.begin(), scheme.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::optional<int> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
    return port;
}

struct Address {
    std::string scheme;
    std::string host;
    std::string port;  // as written, empty when absent
    std::string rest;  // path, query and fragment
};

// scheme "://" authority rest; the authority's user information is dropped.
std::optional<Address> split(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
    Address address;
    address.scheme = lower(url.substr(0, colon));
    std::string_view tail = url.substr(colon + 3);
    const auto end = tail.find_first_of("/?#");
    std::string_view authority = tail.substr(0, end);
    if (end != std::string_view::npos) address.rest = std::string(tail.substr(end));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host keeps its colons.
    std::size_t port_colon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
        const auto bracket = authority.find(']');
        if (bracket == std::string_view::npos) return std::nullopt;
        if (bracket + 1 < authority.size()) {
            if (authority[bracket + 1] != ':') return std::nullopt;
            port_colon = bracket + 1;
        }
    } else {
        port_colon = authority.find(':');
    }
    address.host = lower(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
        address.port = std::string(authority.substr(port_colon + 1));
        if (address.port.empty()) return std::nullopt;
    }
    if (address.host.empty()) return std::nullopt;
    return address;
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    auto address = split(text);
    if (!address) return err("URL pattern \"" + std::string(text) + "\" is not scheme://host[:port]");
    if (!address->rest.empty() && address->rest != "/")
        return err("URL pattern \"" + std::string(text) + "\" names a path, query or fragment");
    UrlPattern pattern;
    pattern.text_ = std::string(text);
    pattern.scheme_ = address->scheme;
    if (address->host == "*") {
        pattern.any_host_ = true;
    } else if (address->host.starts_with("*.")) {
        pattern.subdomains_ = true;
        pattern.host_ = address->host.substr(2);
    } else {
        pattern.host_ = address->host;
    }
    if (!pattern.any_host_ && (pattern.host_.empty() || pattern.host_.find('*') != std::string::npos))
        return err("URL pattern \"" + std::string(text) + "\" has a malformed host wildcard");
    if (address->port == "*") {
        pattern.any_port_ = true;
    } else if (!address->port.empty()) {
        pattern.port_ = parse_port(address->port);
        if (!pattern.port_) return err("URL pattern \"" + std::string(text) + "\" has an invalid port");
    }
    return pattern;
}

bool UrlPattern::matches(std::string_view url) const {
    auto address = split(url);
    if (!address || address->scheme != scheme_) return false;

    if (!any_host_) {
        const std::string& host = address->host;
        if (subdomains_) {
            const std::string suffix = "." + host_;
            if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
        } else if (host != host_) {
            return false;
        }
    }

    if (any_port_) return true;
    std::optional<int> port = address->port.empty() ? default_port(scheme_) : parse_port(address->port);
    if (address->port.empty() && !port) return !port_;  // a scheme without a default port
    if (!port) return false;
    const std::optional<int> wanted = port_ ? port_ : default_port(scheme_);
    return wanted && *wanted == *port;
}

void CapabilityTable::grant(const std::string& command, Grant grant) { grants_[command].push_back(std::move(grant)); }

bool CapabilityTable::allows(const std::string& command, const std::string& window_label,
                             const std::string& origin) const {
    auto found = grants_.find(command);
    if (found == grants_.end()) return false;
    const bool local = is_local_origin(origin);
    for (const Grant& grant : found->second) {
        const bool window_fits = std::any_of(grant.windows.begin(), grant.windows.end(), [&](const std::string& glob) {
            return fnmatch(glob.c_str(), window_label.c_str(), 0) == 0;
        });
        if (!window_fits) continue;
        if (grant.remote ? (!local && grant.remote->matches(origin)) : local) return true;
    }
    return false;
}

std::vector<std::string> CapabilityTable::commands() const {
    std::vector<std::string> keys;
    keys.reserve(grants_.size());
    for (const auto& [key, grants] : grants_) keys.push_back(key);
    return keys;
}

const std::vector<Grant>* CapabilityTable::grants(const std::string& command) const {
    auto found = grants_.find(command);
    return found == grants_.end() ? nullptr : &found->second;
}

}  // namespace fw
