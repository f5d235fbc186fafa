/*
 * Checks fw::check_openable_url, which lets through only http, https, mailto and tel addresses, in
 * any case, and only with something after the scheme. Every refusal names what was refused. A last
 * test checks that fw::os_info describes this Linux system.
 */
#include "framework/desktop.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct UrlCase {
    std::string url;
    bool openable;
};
// Quotes the address so an empty one, or one with a leading space, is visible in the output.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class OpenableUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenableUrlTest, OnlyWebMailAndPhoneAddresses) {
    const auto& c = GetParam();
    auto checked = fw::check_openable_url(c.url);
    EXPECT_EQ(checked.ok(), c.openable) << c.url;
    if (!checked.ok()) {
        // The refusal says what was refused, so the page can show it.
        EXPECT_NE(checked.error().find("refused to open"), std::string::npos) << checked.error();
        // find("") always matches at 0, so for the empty address this check would prove nothing.
        if (!c.url.empty()) {
            EXPECT_NE(checked.error().find(c.url), std::string::npos) << checked.error();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, OpenableUrlTest,
    ::testing::Values(
        UrlCase{"https://tavrin.test/dashboard?x=1#top", true}, UrlCase{"http://localhost:8080/", true},
        UrlCase{"HTTPS://Tavrin.test", true}, UrlCase{"HtTp://example.test", true},
        UrlCase{"mailto:support@tavrin.test?subject=Hi", true}, UrlCase{"MAILTO:someone@example.test", true},
        UrlCase{"tel:+15551234567", true}, UrlCase{"file:///etc/passwd", false}, UrlCase{"javascript:alert(1)", false},
        UrlCase{"JavaScript:alert(1)", false}, UrlCase{"data:text/html,<script>alert(1)</script>", false},
        UrlCase{"ftp://files.example.test/", false}, UrlCase{"smb://server/share", false},
        UrlCase{"tavrin://localhost/index.html", false}, UrlCase{"vscode://open?file=x", false},
        UrlCase{"/usr/bin/xterm", false}, UrlCase{"relative/page.html", false}, UrlCase{"example.test", false},
        UrlCase{"//example.test/path", false}, UrlCase{"--help", false}, UrlCase{"", false}, UrlCase{"https:", false},
        UrlCase{"https://", false}, UrlCase{"https:example.test", false}, UrlCase{"https:///etc/passwd", false},
        UrlCase{"mailto:", false}, UrlCase{" https://example.test", false},
        UrlCase{"https://example.test/\nfile:///etc/passwd", false}, UrlCase{"1http://example.test", false}));

TEST(OsInfo, DescribesThisLinuxSystem) {
    const auto info = fw::os_info();
    // The platform and family are compared exactly, while the version and arch only have to be
    // non-empty.
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(info.family, "unix");
    EXPECT_FALSE(info.version.empty());
    EXPECT_FALSE(info.arch.empty());
}

}  // namespace
