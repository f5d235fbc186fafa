// The web application's hosts: both domains and their subdomains, in any letter case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/build_config.hpp"
#include "utils/domain.hpp"
#include "utils/web_address.hpp"

namespace tavrin {
namespace {

using utils::domain::allowed_domains;
using utils::domain::is_allowed_domain;

// Changes each byte on its own through std::toupper. The cast to unsigned char keeps bytes above
// 127 valid input for it. For example, "app.x" becomes "APP.X".
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The first two asserts pin allowed_domains() to list the production domain at index 0 and the
// staging domain at index 1. The table shows that a host passes only when it equals one of them or
// ends with "." plus one of them, in any case. For example, "a.b." + production passes, while
// "evil" + production fails because no dot separates the label, and production + "." or production
// + ":443" fail because text follows the domain.
TEST(IsAllowedDomain, AcceptsBothDomainsAndTheirSubdomainsOnly) {
    ASSERT_EQ(allowed_domains()[0], config::kProductionDomain);
    ASSERT_EQ(allowed_domains()[1], config::kStagingDomain);
    struct Case {
        std::string host;
        bool allowed;
    };
    // Copied into std::string so that "+" can glue labels before and after the domain.
    const std::string production = config::kProductionDomain;
    const std::string staging = config::kStagingDomain;
    const std::vector<Case> cases = {
        {production, true},
        {upper(production), true},
        {"App." + production, true},
        {"a.b." + production, true},
        {staging, true},
        {upper(staging), true},
        {"workspace." + staging, true},
        // Look-alikes: glued to a longer label, continued after the domain, absolute form.
        {"evil-" + production, false},
        {"evil" + production, false},
        {production + ".evil.com", false},
        {production + "evil", false},
        {production + ".", false},
        {"." + production + ".", false},
        {staging + ".evil.com", false},
        {staging + ".", false},
        {production + ":443", false},
    };
    // Streams the host into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(is_allowed_domain(c.host), c.allowed) << c.host;
    // Each const char* becomes a std::string copy. None of these hosts carries either domain, so
    // every one must be refused, the empty string and a bare dot included.
    for (const std::string other : {"", ".", "localhost", "127.0.0.1", "[::1]", "example.com", "ai"}) {
        EXPECT_FALSE(is_allowed_domain(other)) << other;
    }
}

// The host keeps every ASCII letter of the domain but one, and must still fail. Upper-cased hosts
// pass, so the lower-casing has to treat the two-byte character as a whole and not map it onto its
// nearest ASCII letter.
TEST(IsAllowedDomain, LowerCasesBeyondAscii) {
    // U+0130 lower-cases to "i" and a combining dot, so it never matches a plain "i".
    const std::string domain = config::kProductionDomain;
    const auto i = domain.find('i');
    // The test needs a letter to replace. Without one it is skipped, not failed.
    if (i == std::string::npos) GTEST_SKIP() << "the production domain has no letter i";
    std::string dotted = domain;
    // Swaps one byte for two, so the host grows by one byte.
    dotted.replace(i, 1, "\xC4\xB0");
    EXPECT_FALSE(is_allowed_domain(dotted));
    // A byte that cannot begin a UTF-8 sequence in front of a valid domain must make the whole
    // host fail, not be dropped.
    EXPECT_FALSE(is_allowed_domain(std::string("\xff") + domain)) << "not UTF-8";
}

TEST(UrlHost, IsTheHostWithoutPortAsABrowserReadsIt) {
    using utils::web_address::url_host;
    struct Case {
        std::string url;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"https://App.Example.com:8443/x?y#z", "App.Example.com"},
        {"https://user:pw@example.com/", "example.com"},
        {"https://example.com@evil.com/", "evil.com"},
        {"https://evil.com\\@example.com/", ""},
        {"https://evil.com#@example.com", "evil.com"},
        {"http://[::1]:8080/", "[::1]"},
        {"tavrin://localhost/index.html", "localhost"},
        {"about:blank", ""},
        {"data:text/html,hi", ""},
        {"file:///etc/hosts", ""},
        {"no scheme", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

// Against a base of .../releases/v2/latest.json?channel=stable, a full URL replaces the base,
// while "//host/..." keeps only its scheme, https. "/files/..." keeps the authority. "p.tar.gz"
// replaces the last segment and drops the query. "../v3/" climbs from /releases/v2/ to /releases/
// first.
TEST(ResolveReference, ReadsARedirectAgainstTheAddressThatAnswered) {
    using utils::web_address::resolve_reference;
    const std::string base = "https://dl.example.com/releases/v2/latest.json?channel=stable";
    const std::pair<std::string, std::string> cases[] = {
        {"https://mirror.example.org/p.tar.gz", "https://mirror.example.org/p.tar.gz"},
        {"//cdn.example.net/p.tar.gz", "https://cdn.example.net/p.tar.gz"},
        {"/files/p.tar.gz", "https://dl.example.com/files/p.tar.gz"},
        {"p.tar.gz", "https://dl.example.com/releases/v2/p.tar.gz"},
        {"../v3/p.tar.gz", "https://dl.example.com/releases/v3/p.tar.gz"},
        {"http://dl.example.com/p.tar.gz", "http://dl.example.com/p.tar.gz"},
    };
    for (const auto& [reference, expected] : cases) {
        auto resolved = resolve_reference(base, reference);
        // Stops at the first failing reference and prints its error, since value() is read on the
        // next line.
        ASSERT_TRUE(resolved.ok()) << reference << ": " << resolved.error();
        EXPECT_EQ(resolved.value(), expected) << reference;
    }
    // A base that cannot be parsed makes resolution fail, even for a reference that only carries a
    // path.
    EXPECT_FALSE(resolve_reference("not an address", "/files/p.tar.gz").ok());
}

// A bare origin gains the path "/". A URL with a port, path, query and fragment comes back
// unchanged. An empty string, a bare word, an address without a scheme and a host with a space are
// refused, and each refusal carries a non-empty message.
TEST(ParseAbsoluteUrl, NormalisesAbsoluteUrlsAndRefusesTheRest) {
    using utils::web_address::parse_absolute_url;
    auto origin = parse_absolute_url("https://app.example.com");
    ASSERT_TRUE(origin.ok());
    EXPECT_EQ(origin.value(), "https://app.example.com/");
    auto full = parse_absolute_url("http://localhost:5173/path?q=1#f");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full.value(), "http://localhost:5173/path?q=1#f");
    for (const std::string bad : {"", "tavrin", "app.example.com/x", "https://exa mple.com/"}) {
        auto parsed = parse_absolute_url(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_FALSE(parsed.error().empty()) << bad;
    }
}

}  // namespace
}  // namespace tavrin
