/*
 * Checks the address parser and the text helpers beside it with tables of cases. parse splits an
 * absolute address into scheme, host, port, path and user, or fails with a message and a Fault
 * kind. origin reduces an address to scheme, host and non-default port, or to "null".
 * host_written_as_read compares a parsed host with the text it came from, and scheme_of reads only
 * the scheme. The parameterized rows get their case names from CaseName and print through PrintTo.
 */
#include "framework/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/text.hpp"
#include "support/case_name.hpp"

namespace tavrin::test {
namespace {

using test_support::PrintTo;

// One expected split of an address. An empty port means the text wrote none. user is nullopt when
// the text has no user information, and a present but empty user would compare unequal to it.
struct PartsRow {
    std::string name;
    std::string text;
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    std::optional<std::string> user;
};

class UrlPartsTest : public ::testing::TestWithParam<PartsRow> {};

// ASSERT stops at a failed parse, so value() is never read from an error result. The part checks
// use EXPECT, so one row reports every part that differs.
TEST_P(UrlPartsTest, ReadsTheParts) {
    const PartsRow& row = GetParam();
    auto parsed = fw::url::parse(row.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value().scheme, row.scheme);
    EXPECT_EQ(parsed.value().host, row.host);
    EXPECT_EQ(parsed.value().port, row.port);
    EXPECT_EQ(parsed.value().path, row.path);
    EXPECT_EQ(parsed.value().user, row.user);
}

// The first row shows the split rule: the scheme is lowercased while the host keeps its case, and
// "?c" and "#d" stay out of the path "/a/b". An IPv6 host keeps its brackets, a percent escape
// stays encoded in the path, and a file address gets an empty host.
INSTANTIATE_TEST_SUITE_P(
    Rows, UrlPartsTest,
    ::testing::ValuesIn(std::vector<PartsRow>{
        {"SchemeLowerHostAsWritten", "HTTPS://App.Example.com:8443/a/b?c#d", "https", "App.Example.com", "8443", "/a/b",
         std::nullopt},
        {"NoPathIsTheRoot", "https://example.com", "https", "example.com", "", "/", std::nullopt},
        {"UserInformation", "https://user:pw@example.com/", "https", "example.com", "", "/", "user"},
        {"Ipv6InBrackets", "http://[::1]:3000/", "http", "[::1]", "3000", "/", std::nullopt},
        {"OwnScheme", "tavrin://localhost/my%20page.html", "tavrin", "localhost", "", "/my%20page.html", std::nullopt},
        {"FileHasNoHost", "file:///etc/hosts", "file", "", "", "/etc/hosts", std::nullopt},
    }),
    test_support::CaseName());

// "about:blank" has a scheme but no authority, so it counts as NotAbsolute like a text with no
// scheme. An unclosed IPv6 bracket is a Host fault. 99999 is past the 65535 port range, so it is a
// Port fault.
TEST(UrlParse, TellsWhyATextIsNoUrl) {
    struct Case {
        const char* text;
        fw::url::Fault fault;
    };
    const Case cases[] = {
        {"example.com/x", fw::url::Fault::NotAbsolute}, {"about:blank", fw::url::Fault::NotAbsolute},
        {"https://", fw::url::Fault::NoHost},           {"https://a*b.example.com/", fw::url::Fault::Host},
        {"https://[::1/", fw::url::Fault::Host},        {"https://example.com:99999/", fw::url::Fault::Port},
    };
    for (const auto& c : cases) {
        // Preset to Other, which no case expects. A failed parse that never writes the kind
        // therefore shows up as a mismatch instead of passing.
        fw::url::Fault fault = fw::url::Fault::Other;
        auto parsed = fw::url::parse(c.text, &fault);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_FALSE(parsed.error().empty()) << c.text;
        EXPECT_EQ(fault, c.fault) << c.text;
    }
}

// Read as a C string the text would end at the NUL and name the host before it.
TEST(UrlParse, RefusesATextWithANulByte) {
    // The explicit count keeps the NUL and the host after it: 20 + 1 + 14 = 35 bytes. Without the
    // count the literal would end at the NUL. origin gives "null" rather than either host.
    const std::string text("https://good.example\0@evil.example/", 35);
    EXPECT_FALSE(fw::url::parse(text).ok());
    EXPECT_EQ(fw::url::origin(text), "null");
}

TEST(UrlOrigin, IsSchemeHostAndNonDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"TAVRIN://LocalHost/a/b?c#d", "tavrin://localhost"},
        {"https://App.Example.com:443/path", "https://app.example.com"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"ws://chat.example.com:80/", "ws://chat.example.com"},
        {"wss://chat.example.com:8443/", "wss://chat.example.com:8443"},
        {"fwtest://localhost:8080/", "fwtest://localhost:8080"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"https://app.example.com@evil.test/", "https://evil.test"},
        {"file:///etc/hosts", "null"},
        {"about:blank", "null"},
        {"null", "null"},
        {"", "null"},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(fw::url::origin(url), origin) << url;
}

TEST(UrlHostWrittenAsRead, OnlyTheHostTheTextShows) {
    const std::pair<const char*, bool> cases[] = {
        {"https://releases.example.com/latest.json", true},
        {"HTTPS://Releases.Example.com:8443/x", true},
        {"https://user:pw@example.com/", true},
        {"http://[::1]:9/", true},
        {"http://localhost", true},
        {"https:///latest.json", false},
        {"https:/example.com/", false},
        {"http://0177.0.0.1/", false},
        {"http://127.1/", false},
        {"http://[0:0::1]/", false},
        {"https://ex%61mple.com/", false},
        {"file:///etc/hosts", false},
    };
    // Every text here must parse (the ASSERT). The false rows are addresses the parser accepts but
    // whose host it does not read exactly as written: an empty authority, one slash, octal or
    // shortened IPv4, a longer spelling of an IPv6 address, a percent escape, or no host at all.
    for (const auto& [text, plain] : cases) {
        auto parsed = fw::url::parse(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        EXPECT_EQ(fw::url::host_written_as_read(text, parsed.value()), plain) << text;
    }
}

TEST(UrlSchemeOf, NamesTheSchemeOfEveryAbsoluteAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"mailto:someone@example.test", "mailto"},
        {"TEL:+15551234567", "tel"},
        {"HTTPS://example.test", "https"},
        {"data:text/html,hi", "data"},
        {"a+b-c.d:rest", "a+b-c.d"},
        {"1http://example.test", ""},
        {":no-scheme", ""},
        {"/usr/bin/xterm", ""},
        {"no scheme: here", ""},
        {"", ""},
    };
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', up to the first colon,
    // and it comes back lowercased. A leading digit, a leading colon, no colon, or a space before
    // the colon all give "".
    for (const auto& [text, scheme] : cases) EXPECT_EQ(fw::url::scheme_of(text), scheme) << text;
}

// Only the bytes 'A' to 'Z' change. The empty text comes back empty.
TEST(AsciiLower, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(fw::ascii_lower("Content-TYPE: Text/HTML"), "content-type: text/html");
    // Bytes outside ASCII (Latin-1 "À", UTF-8 "É") stay as they are.
    EXPECT_EQ(fw::ascii_lower("\xC0\xC3\x89Z"), "\xC0\xC3\x89z");
    EXPECT_EQ(fw::ascii_lower(""), "");
}

// The limit counts bytes: "ab€cd" is 2 + 3 + 2 = 7 bytes. Limit 5 takes the whole euro sign, while
// limits 3 and 4 fall inside it and back off to "ab". A limit past the end returns the text whole.
TEST(Utf8Prefix, EndsOnACharacterBoundary) {
    const std::string text = "ab€cd";  // the euro sign is three bytes
    EXPECT_EQ(fw::utf8_prefix(text, 100), text);
    EXPECT_EQ(fw::utf8_prefix(text, 7), text);
    EXPECT_EQ(fw::utf8_prefix(text, 5), "ab€");
    EXPECT_EQ(fw::utf8_prefix(text, 4), "ab");
    EXPECT_EQ(fw::utf8_prefix(text, 3), "ab");
    EXPECT_EQ(fw::utf8_prefix(text, 2), "ab");
    EXPECT_EQ(fw::utf8_prefix(text, 0), "");
}

}  // namespace
}  // namespace tavrin::test
