#include <algorithm>
#include <cctype>

#include "framework/update.hpp"

namespace fw::update {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Plain dotted decimal only: curl would read "0177.0.0.1" as octal, so such forms never count.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        std::string_view part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        if (!std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
        const int value = std::stoi(std::string(part));
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4 && first == 127;
}

bool is_loopback(const std::string& host) { return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host); }

}  // namespace

Status check_update_address(const std::string& url, bool allow_loopback_http) {
    const auto refuse = [&](const std::string& why) { return err("update address " + url + " refused: " + why); };
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '\\') return refuse("it holds characters an address may not hold");
    }
    const auto separator = url.find("://");
    if (separator == std::string::npos) return refuse("it is not an absolute address");
    const std::string scheme = lower(std::string_view(url).substr(0, separator));
    const std::string_view after = std::string_view(url).substr(separator + 3);
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return refuse("it carries user information");

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return refuse("its host is malformed");
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':') return refuse("its host is malformed");
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return refuse("its port is malformed");
    }
    if (host.empty()) return refuse("it has no host");

    if (scheme == "https") return {};
    if (scheme == "http" && allow_loopback_http && is_loopback(lower(host))) return {};
    return refuse("updates are fetched over https only");
}

}  // namespace fw::update
