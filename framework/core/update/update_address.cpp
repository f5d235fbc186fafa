/*
 * Decides whether an update may be fetched from an address. Any byte that is a control, a space,
 * non-ASCII or a backslash is refused before parsing, and a parser failure is turned into a reason
 * by its fault. An address with user information is refused, as is one whose host is not written
 * where the parser read it. What passes is accepted over https, or over http only when the caller
 * allows it and the lowercased host is localhost, [::1] or a dotted-decimal 127 address.
 */
#include <algorithm>
#include <cctype>

#include "framework/text.hpp"
#include "framework/update.hpp"
#include "framework/url.hpp"

namespace fw::update {
namespace {

// Plain dotted decimal only: curl reads "0177.0.0.1" as octal, so such forms never count.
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

Status check_update_address(const std::string& address, bool allow_loopback_http) {
    const auto refuse = [&](const std::string& why) { return err("update address " + address + " refused: " + why); };
    for (unsigned char c : address) {
        if (c <= 0x20 || c >= 0x7f || c == '\\') return refuse("it holds characters an address may not hold");
    }
    url::Fault fault = url::Fault::Other;
    auto parsed = url::parse(address, &fault);
    if (!parsed) {
        switch (fault) {
            case url::Fault::Host: return refuse("its host is malformed");
            case url::Fault::NoHost: return refuse("it has no host");
            case url::Fault::Port: return refuse("its port is malformed");
            default: return refuse("it is not an absolute address");
        }
    }
    const url::Url& parts = parsed.value();
    if (parts.user || parts.password) return refuse("it carries user information");
    if (parts.host.empty()) return refuse("it has no host");
    // What is fetched is the host the parser reads, so it must be the host the address shows.
    if (!url::host_written_as_read(address, parts)) return refuse("its host is malformed");

    // Any host is accepted over https; every other scheme that gets no http exception falls
    // through to the refusal.
    if (parts.scheme == "https") return {};
    if (parts.scheme == "http" && allow_loopback_http && is_loopback(ascii_lower(parts.host))) return {};
    return refuse("updates are fetched over https only");
}

}  // namespace fw::update
