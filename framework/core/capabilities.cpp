/*
 * Matches page origins against URL patterns and decides which commands a window may call.
 * UrlPattern::parse swaps a leading host "*" and a trailing port "*" for placeholders the URL
 * parser accepts, parses the result and records the wildcards as flags. matches compares the
 * scheme, host and port of a parsed origin with those flags. CapabilityTable keeps grants per
 * command and applies them in allows.
 */
#include "framework/capabilities.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

#include "framework/backend.hpp"
#include "framework/text.hpp"
#include "framework/url.hpp"

namespace fw {
namespace {

std::optional<int> parse_port(std::string_view text) {
    // More than five characters can never be a port up to 65535, and from_chars must consume the
    // whole text: "80x" and "+80" fail, while "00080" reads as 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
    return port;
}

// The parser reads no wildcards, so a pattern's "*" host label and "*" port are read as
// placeholders that no pattern writes itself.
constexpr std::string_view kAnyHostLabel = "any-host--";
constexpr std::string_view kAnyPort = "1";

struct Wildcards {
    std::string text;  // the pattern with its wildcards replaced
    bool host = false;
    bool port = false;
};

Wildcards replace_wildcards(std::string_view pattern) {
    Wildcards out{std::string(pattern)};
    if (const std::string scheme = url::scheme_of(pattern);
        !scheme.empty() && out.text.compare(scheme.size(), 4, "://*") == 0) {
        // Spliced rather than replace()d: GCC 12's optimiser warns falsely (-Wrestrict) on the latter.
        const std::size_t star = scheme.size() + 3;
        out.text = out.text.substr(0, star) + std::string(kAnyHostLabel) + out.text.substr(star + 1);
        out.host = true;
    }
    // A port wildcard is recognised only at the very end, with or without one closing slash; star
    // indexes the character after the colon.
    for (std::string_view ending : {":*", ":*/"}) {
        if (out.text.ends_with(ending)) {
            const std::size_t star = out.text.size() - ending.size() + 1;
            out.text = out.text.substr(0, star) + std::string(kAnyPort) + out.text.substr(star + 1);
            out.port = true;
            break;
        }
    }
    return out;
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    const Wildcards wildcards = replace_wildcards(text);
    url::Fault fault = url::Fault::Other;
    auto address = url::parse(wildcards.text, &fault);
    // Faults become messages in this order: port first, then host when the pattern contains a
    // star, then any other failure as a shape error.
    if (!address && fault == url::Fault::Port)
        return err("URL pattern \"" + std::string(text) + "\" has an invalid port");
    if (!address && fault == url::Fault::Host && text.find('*') != std::string_view::npos)
        return err("URL pattern \"" + std::string(text) + "\" has a malformed host wildcard");
    if (!address || address.value().host.empty())
        return err("URL pattern \"" + std::string(text) + "\" is not scheme://host[:port]");
    const url::Url& parts = address.value();
    if (parts.path != "/" || parts.query || parts.fragment)
        return err("URL pattern \"" + std::string(text) + "\" names a path, query or fragment");
    UrlPattern pattern;
    pattern.text_ = std::string(text);
    pattern.scheme_ = parts.scheme;
    const std::string host = ascii_lower(parts.host);
    if (!wildcards.host) {
        pattern.host_ = host;
    } else if (host == kAnyHostLabel) {
        pattern.any_host_ = true;
    } else if (host.starts_with(std::string(kAnyHostLabel) + ".")) {
        pattern.subdomains_ = true;
        pattern.host_ = host.substr(kAnyHostLabel.size() + 1);
    }
    if (!pattern.any_host_ && pattern.host_.empty())
        return err("URL pattern \"" + std::string(text) + "\" has a malformed host wildcard");
    if (wildcards.port) {
        pattern.any_port_ = true;
    } else if (!parts.port.empty()) {
        pattern.port_ = parse_port(parts.port);
        if (!pattern.port_) return err("URL pattern \"" + std::string(text) + "\" has an invalid port");
    }
    return pattern;
}

bool UrlPattern::matches(std::string_view text) const {
    auto address = url::parse(text);
    if (!address || address.value().host.empty() || address.value().scheme != scheme_) return false;
    const url::Url& parts = address.value();

    if (!any_host_) {
        const std::string host = ascii_lower(parts.host);
        if (subdomains_) {
            const std::string suffix = "." + host_;
            // The host must be longer than "." plus host_. With host_ "example.com",
            // "a.example.com" matches but "example.com" itself does not.
            if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
        } else if (host != host_) {
            return false;
        }
    }

    if (any_port_) return true;
    const std::optional<int> default_port = url::default_port(scheme_);
    std::optional<int> port = parts.port.empty() ? default_port : parse_port(parts.port);
    // A URL without a port, for a scheme with no default port, matches only a pattern that names
    // no port either.
    if (parts.port.empty() && !port) return !port_;  // a scheme without a default port
    if (!port) return false;
    // A pattern without a port expects the scheme's default, so a URL that names that default port
    // explicitly still matches it.
    const std::optional<int> wanted = port_ ? port_ : default_port;
    return wanted && *wanted == *port;
}

void CapabilityTable::grant(const std::string& command, Grant grant) { grants_[command].push_back(std::move(grant)); }

bool CapabilityTable::allows(const std::string& command, const std::string& window_label,
                             const std::string& origin) const {
    auto found = grants_.find(command);
    if (found == grants_.end()) return false;
    const bool local = is_local_origin(origin);
    for (const Grant& grant : found->second) {
        // Window globs are matched with fnmatch and no flags; a grant with no globs fits no
        // window.
        const bool window_fits = std::any_of(grant.windows.begin(), grant.windows.end(), [&](const std::string& glob) {
            return fnmatch(glob.c_str(), window_label.c_str(), 0) == 0;
        });
        if (!window_fits) continue;
        // A grant with a remote pattern serves only non-local origins that the pattern matches; a
        // grant without one serves only local origins.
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
