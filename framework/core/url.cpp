#include "framework/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "framework/text.hpp"

namespace fw::url {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Schemes beyond the few curl knows (an application's own page scheme) are still URLs.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// curl allocates the part's text; it is copied into a std::string and then freed. A part curl has
// none of, or cannot give back, is nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

// Groups curl's codes into the Faults that callers turn into reasons; codes not listed are Other.
Fault fault_of(CURLUcode code) {
    switch (code) {
        case CURLUE_MALFORMED_INPUT:
        case CURLUE_UNSUPPORTED_SCHEME:
        case CURLUE_NO_SCHEME:
        case CURLUE_BAD_SCHEME:
        case CURLUE_BAD_SLASHES: return Fault::NotAbsolute;
        case CURLUE_BAD_HOSTNAME:
        case CURLUE_BAD_IPV6: return Fault::Host;
        case CURLUE_NO_HOST: return Fault::NoHost;
        case CURLUE_BAD_PORT_NUMBER: return Fault::Port;
        default: return Fault::Other;
    }
}

// Sets `text` on `url`; curl reads C strings, so a text with a NUL byte would be read cut short.
Status set(CURLU* url, std::string_view text, Fault* fault) {
    const auto refuse = [&](Fault why, std::string message) {
        if (fault) *fault = why;
        return err(std::move(message));
    };
    if (!url) return refuse(Fault::Other, "out of memory");
    if (text.find('\0') != std::string_view::npos) return refuse(Fault::Other, "the address holds a NUL byte");
    // A string_view need not end in NUL, so curl is handed a terminated copy.
    const std::string terminated(text);
    if (CURLUcode code = curl_url_set(url, CURLUPART_URL, terminated.c_str(), kParseFlags); code != CURLUE_OK)
        return refuse(fault_of(code), curl_url_strerror(code));
    return {};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

Result<Url> parse(std::string_view text, Fault* fault) {
    UrlHandle handle(curl_url());
    if (auto read = set(handle.get(), text, fault); !read) return err(read.error());
    Url url;
    // No scheme or host or port gives an empty text and no path gives "/". User, password, query
    // and fragment stay optional, so an absent part differs from an empty one.
    url.scheme = ascii_lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
    url.user = part(handle.get(), CURLUPART_USER);
    url.password = part(handle.get(), CURLUPART_PASSWORD);
    url.host = part(handle.get(), CURLUPART_HOST).value_or("");
    url.port = part(handle.get(), CURLUPART_PORT).value_or("");
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY);
    url.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    auto whole = part(handle.get(), CURLUPART_URL);
    if (!whole) {
        if (fault) *fault = Fault::Other;
        return err("the address cannot be written back");
    }
    url.text = std::move(*whole);
    return url;
}

Result<std::string> resolve(std::string_view base, std::string_view reference) {
    UrlHandle handle(curl_url());
    if (auto read = set(handle.get(), base, nullptr); !read) return err(read.error());
    // Set on a handle that holds an absolute URL, a relative one is resolved against it.
    if (auto read = set(handle.get(), reference, nullptr); !read) return err(read.error());
    auto resolved = part(handle.get(), CURLUPART_URL);
    if (!resolved) return err("the address cannot be written back");
    return *resolved;
}

// Reads up to the first colon without parsing: "Mailto:x" gives "mailto", while ":x", "1a:b" and
// text with no colon give an empty text. A drive letter such as "C:" reads as scheme "c".
std::string scheme_of(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_scheme_char = [&](char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    const std::string_view scheme = text.substr(0, colon);
    if (!is_alpha(scheme.front())) return {};
    for (char c : scheme) {
        if (!is_scheme_char(c)) return {};
    }
    return ascii_lower(scheme);
}

std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string origin(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed || parsed.value().host.empty()) return "null";
    const Url& url = parsed.value();
    std::string out = url.scheme + "://" + ascii_lower(url.host);
    if (!url.port.empty()) {
        int port = -1;
        (void)std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
        if (port != default_port(url.scheme)) out += ":" + url.port;
    }
    return out;
}

bool host_written_as_read(std::string_view text, const Url& url) {
    if (url.host.empty() || text.size() < url.scheme.size() + 3) return false;
    if (text.substr(url.scheme.size(), 3) != "://") return false;
    std::string_view rest = text.substr(url.scheme.size() + 3);
    // curl ends the user information at the first "@".
    if (url.user || url.password) {
        const auto at = rest.find('@');
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + 1);
    }
    if (rest.size() < url.host.size() || !equal_ignoring_case(rest.substr(0, url.host.size()), url.host)) return false;
    rest.remove_prefix(url.host.size());
    return rest.empty() || rest.front() == ':' || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace fw::url
