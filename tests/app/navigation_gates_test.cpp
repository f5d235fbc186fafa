// Where each kind of window may go, and which links it hands to the system browser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/build_config.hpp"
#include "state/navigation_gates.hpp"

namespace {

// One URL with the expected answer of each of the four gate functions.
struct GateCase {
    std::string url;
    bool local_stays;
    bool local_opens_outside;
    bool main_stays;
    bool main_opens_outside;
};

TEST(NavigationGatesTest, EachWindowKindStaysOnItsOwnPagesAndSendsWebLinksOutside) {
    // URLs are built from the configured domains, so the table follows the build configuration.
    const std::string production = std::string("https://app.") + tavrin::config::kProductionDomain + "/home";
    const std::string staging = std::string("https://app.") + tavrin::config::kStagingDomain + "/";
    const std::string production_http = std::string("http://app.") + tavrin::config::kProductionDomain + "/";
    // The production domain followed by an extra suffix must be treated as an ordinary foreign web
    // link, not as the web application.
    const std::string look_alike = std::string("https://app.") + tavrin::config::kProductionDomain + ".evil.test/";
    const std::vector<GateCase> cases = {
        {"tavrin://localhost/index.html", true, false, false, false},
        {"tavrin://localhost:8080/index.html", false, false, false, false},
        {"tavrin://elsewhere/index.html", false, false, false, false},
        {production, false, true, true, true},
        {staging, false, true, true, true},
        // The web application over plain http is not the web application.
        {production_http, false, true, false, true},
        {look_alike, false, true, false, true},
        {"https://example.com/docs", false, true, false, true},
        {"http://example.com/", false, true, false, true},
        {"file:///etc/passwd", false, false, false, false},
        {"javascript:alert(1)", false, false, false, false},
        {"mailto:someone@example.com", false, false, false, false},
        {"data:text/html,hi", false, false, false, false},
    };
    // SCOPED_TRACE names the URL in each failure, since all four checks run inside one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(tavrin::local_window_may_navigate(c.url), c.local_stays);
        EXPECT_EQ(tavrin::local_window_opens_externally(c.url), c.local_opens_outside);
        EXPECT_EQ(tavrin::main_window_may_navigate(c.url), c.main_stays);
        EXPECT_EQ(tavrin::main_window_opens_externally(c.url), c.main_opens_outside);
    }
}

}  // namespace
