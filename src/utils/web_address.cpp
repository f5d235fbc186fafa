#include "utils/web_address.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace tavrin::utils::web_address {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Schemes beyond the few curl knows (tavrin:, data: …) are still URLs.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

fw::Result<std::string> parse_absolute_url(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url) return fw::err("out of memory");
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), kParseFlags); code != CURLUE_OK) {
        return fw::err(curl_url_strerror(code));
    }
    auto normalised = part(url.get(), CURLUPART_URL);
    if (!normalised) return fw::err("the address cannot be written back");
    return *normalised;
}

fw::Result<std::string> resolve_reference(const std::string& base, const std::string& reference) {
    UrlHandle url(curl_url());
    if (!url) return fw::err("out of memory");
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), kParseFlags); code != CURLUE_OK) {
        return fw::err(curl_url_strerror(code));
    }
    // Set on a handle that holds an absolute URL, a relative one is resolved against it.
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), kParseFlags); code != CURLUE_OK) {
        return fw::err(curl_url_strerror(code));
    }
    auto resolved = part(url.get(), CURLUPART_URL);
    if (!resolved) return fw::err("the address cannot be written back");
    return *resolved;
}

std::string url_host(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), kParseFlags) != CURLUE_OK) return {};
    // Browsers end the host at a backslash, curl does not: "https://a.com\@b.com" is a.com to
    // a web view but b.com with user "a.com\" to curl. Such an address gets no host at all.
    for (CURLUPart credentials : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        if (auto text = part(parsed.get(), credentials); text && text->find('\\') != std::string::npos) return {};
    }
    return part(parsed.get(), CURLUPART_HOST).value_or(std::string{});
}

namespace {
std::string url_part(const std::string& url, CURLUPart which) {
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), kParseFlags) != CURLUE_OK) return {};
    return part(parsed.get(), which).value_or(std::string{});
}
}  // namespace

std::string url_scheme(const std::string& url) { return url_part(url, CURLUPART_SCHEME); }

std::string url_port(const std::string& url) { return url_part(url, CURLUPART_PORT); }

}  // namespace tavrin::utils::web_address
