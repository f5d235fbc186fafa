#include "utils/web_address.hpp"

#include "framework/url.hpp"

namespace tavrin::utils::web_address {

fw::Result<std::string> parse_absolute_url(const std::string& text) {
    auto parsed = fw::url::parse(text);
    if (!parsed) return fw::err(parsed.error());
    return parsed.value().text;
}

fw::Result<std::string> resolve_reference(const std::string& base, const std::string& reference) {
    return fw::url::resolve(base, reference);
}

std::string url_host(const std::string& url) {
    auto parsed = fw::url::parse(url);
    if (!parsed) return {};
    // Browsers end the host at a backslash, curl does not: "https://a.com\@b.com" is a.com to
    // a web view but b.com with user "a.com\" to curl. Such an address gets no host at all.
    for (const auto& credentials : {parsed.value().user, parsed.value().password}) {
        if (credentials && credentials->find('\\') != std::string::npos) return {};
    }
    return parsed.value().host;
}

std::string url_scheme(const std::string& url) {
    auto parsed = fw::url::parse(url);
    return parsed ? parsed.value().scheme : std::string{};
}

std::string url_port(const std::string& url) {
    auto parsed = fw::url::parse(url);
    return parsed ? parsed.value().port : std::string{};
}

}  // namespace tavrin::utils::web_address
