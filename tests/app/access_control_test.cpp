// Which page may call which command: the capability table by window label, page origin and
// command key, and what a refused or handler-less call answers through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/settings_fixture.hpp"
#include "app_context.hpp"
#include "capability_table.hpp"
#include "commands/mod.hpp"
#include "config/build_config.hpp"
#include "framework/capabilities.hpp"
#include "support/case_name.hpp"
#include "support/test_app.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using test_support::PrintTo;

// The domains come from the build configuration, so each row below follows whatever domains this
// build is made for.
const std::string kProduction = config::kProductionDomain;
const std::string kStaging = config::kStagingDomain;
const std::string kDevHost = config::kDevelopmentHost;
// The web app's origin is https, the app label on the production domain, and no port. Rows add
// ports, schemes or labels to it to probe the edges of what matches.
const std::string kWebApp = "https://app." + kProduction;

// One expected decision: whether a page at origin, shown in the window labelled window, may call
// command. name labels the case.
struct AccessRow {
    std::string name;
    std::string window;
    std::string origin;
    std::string command;
    bool allowed;
};

// The rows fall into groups: what the web app in main may call, and origins close to it that must
// not match (port 8443, http, the bare domain, a label glued onto the domain, the opaque "null").
// Then come the local pages by window, and unknown windows and commands. The last row expects
// kDevelopmentBuild itself, so it holds in both kinds of build.
std::vector<AccessRow> access_rows() {
    std::vector<AccessRow> rows = {
        {"WebAppHandsOverCredentials", "main", kWebApp, "set_mcp_credentials", true},
        {"WebAppShowsNotification", "main", kWebApp, "show_notification", true},
        {"WebAppDeepSubdomain", "main", "https://a.b." + kProduction, "show_notification", true},
        {"StagingWebApp", "main", "https://app." + kStaging, "set_mcp_credentials", true},
        {"WebAppReadsVersion", "main", kWebApp, "plugin:app|version", true},
        {"WebAppListens", "main", kWebApp, "plugin:event|listen", true},
        {"WebAppUnlistens", "main", kWebApp, "plugin:event|unlisten", true},
        {"WebAppMayNotEmit", "main", kWebApp, "plugin:event|emit", false},
        {"WebAppMayNotRecord", "main", kWebApp, "start_recording", false},
        {"WebAppMayNotReadSettings", "main", kWebApp, "get_settings", false},
        {"WebAppMayNotReadTokens", "main", kWebApp, "get_auth_tokens", false},
        {"WebAppMayNotType", "main", kWebApp, "insert_text", false},
        {"WebAppMayNotReachStore", "main", kWebApp, "plugin:store|get", false},
        {"WebAppMayNotOpenLinks", "main", kWebApp, "plugin:shell|open", false},
        {"WebAppMayNotReset", "main", kWebApp, "reset_app_data", false},
        {"WebAppPortIsNotDefault", "main", kWebApp + ":8443", "show_notification", false},
        {"WebAppOverHttp", "main", "http://app." + kProduction, "show_notification", false},
        {"BareProductionDomain", "main", "https://" + kProduction, "show_notification", false},
        {"ForeignDomain", "main", "https://evil.example", "plugin:event|listen", false},
        {"DomainGluedToLongerLabel", "main", "https://app.not" + kProduction, "show_notification", false},
        {"OpaqueOrigin", "main", "null", "plugin:event|listen", false},
        {"WebAppOriginInDashboard", "dashboard", kWebApp, "set_mcp_credentials", false},
        {"DashboardMayNotNotify", "dashboard", config::kPageOrigin, "show_notification", false},
        {"DashboardRecords", "dashboard", config::kPageOrigin, "start_recording", true},
        {"DashboardReadsStore", "dashboard", config::kPageOrigin, "plugin:store|get", true},
        {"PillHidesItself", "pill", config::kPageOrigin, "hide_pill_widget", true},
        {"ToastHidesItself", "toast", config::kPageOrigin, "hide_toast_window", true},
        {"ToastSizesItself", "toast", config::kPageOrigin, "set_toast_window_height", true},
        {"OnboardingCompletes", "onboarding", config::kPageOrigin, "complete_onboarding", true},
        {"LocalPageInMainNotifies", "main", config::kPageOrigin, "show_notification", true},
        {"LocalPageOnOtherPort", "dashboard", std::string(config::kPageOrigin) + ":8080", "start_recording", false},
        {"LocalSchemeOtherHost", "dashboard", "tavrin://evil", "start_recording", false},
        {"UnknownWindow", "popup", config::kPageOrigin, "plugin:event|listen", false},
        {"UnknownWindowWebApp", "popup", kWebApp, "show_notification", false},
        {"UnknownCommand", "dashboard", config::kPageOrigin, "format_disk", false},
        {"DevHostOutsideDevelopment", "main", "http://app." + kDevHost + ":1420", "show_notification",
         config::kDevelopmentBuild},
    };
    return rows;
}

class CapabilityTableTest : public ::testing::TestWithParam<AccessRow> {};

// allows takes the command first, then the window label and the origin. capability_table() is the
// table this build uses.
TEST_P(CapabilityTableTest, DecidesByWindowOriginAndCommand) {
    const AccessRow& row = GetParam();
    EXPECT_EQ(capability_table().allows(row.command, row.window, row.origin), row.allowed);
}

INSTANTIATE_TEST_SUITE_P(Rows, CapabilityTableTest, ::testing::ValuesIn(access_rows()), test_support::CaseName());

// Copies the bundled table's bytes into text so the table can be parsed again with either
// development flag.
std::string table_json() {
    const auto bytes = config::capabilities_json();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(CapabilityTableTest, LocalPagesAreThoseOfTheApplicationsOwnScheme) {
    EXPECT_EQ(page_names().origin(), config::kPageOrigin);
    const fw::AppContext context = build_app_context();
    EXPECT_EQ(context.pages.scheme, config::kPageScheme);
    EXPECT_EQ(context.pages.page_global, config::kPageGlobal);
    EXPECT_EQ(context.pages.message_handler, config::kPageMessageHandler);
    // The framework's own default scheme is no local page of the application's.
    EXPECT_FALSE(capability_table().allows("start_recording", "dashboard", fw::PageNames{}.origin()));
    // The same command in the same window is granted once the origin is the application's
    // configured page origin.
    EXPECT_TRUE(capability_table().allows("start_recording", "dashboard", config::kPageOrigin));
}

TEST(CapabilityTableTest, DevelopmentHostOnlyInADevelopmentBuild) {
    // The same JSON is parsed twice, once with each development flag, and both parses must
    // succeed.
    auto release = parse_capability_table(table_json(), false);
    auto development = parse_capability_table(table_json(), true);
    ASSERT_TRUE(release.ok()) << release.error();
    ASSERT_TRUE(development.ok()) << development.error();
    // The dev host, with and without port 1420, passes only in the development table. Even there,
    // main gets show_notification but not start_recording.
    for (const std::string& origin : {"http://app." + kDevHost, "http://app." + kDevHost + ":1420"}) {
        EXPECT_FALSE(release.value().allows("show_notification", "main", origin)) << origin;
        EXPECT_TRUE(development.value().allows("show_notification", "main", origin)) << origin;
        EXPECT_FALSE(development.value().allows("start_recording", "main", origin)) << origin;
    }
    // The pattern is plain http: the same host over https is not matched by it.
    EXPECT_FALSE(development.value().allows("show_notification", "main", "https://app." + kDevHost + ":1420"));
    // The dev host without the app label is refused as well.
    EXPECT_FALSE(development.value().allows("show_notification", "main", "http://" + kDevHost));
}

TEST(CapabilityTableTest, BrokenTablesAreRefused) {
    // Refused in turn: a JSON array instead of an object, a remote pattern with a path, a string
    // that is no URL pattern, a group with an empty window list, and a grant naming a group that
    // is not defined.
    for (const char* broken : {
             "[]",
             R"({"groups": {"g": {"windows": ["main"], "remote": ["https://*.x.test/path"]}}, "grants": []})",
             R"({"groups": {"g": {"windows": ["main"], "remote": ["not a pattern"]}}, "grants": []})",
             R"({"groups": {"g": {"windows": [], "local": true}}, "grants": []})",
             R"({"groups": {}, "grants": [{"groups": ["missing"], "commands": ["x"]}]})",
         }) {
        EXPECT_FALSE(parse_capability_table(broken, true).ok()) << broken;
    }
}

// The application's dispatcher behind this build's access check, with pages in every window.
class GuardedCommandApp {
public:
    GuardedCommandApp() : app_(options()) {}

    fw::Result<fw::Json> call(const std::string& window, const std::string& command) {
        return app_.call(window, command);
    }
    fw::headless::HeadlessBackend& backend() { return app_.backend(); }

private:
    // Three hidden windows, main, dashboard and popup, each load index.html. popup is a label the
    // table has no group for, as the UnknownWindow row expects.
    static TestAppOptions options() {
        TestAppOptions options;
        options.folder_prefix = "tavrin-settings";
        options.identifier = "com.tavrin.acltest";
        options.name = "ACL Test";
        for (const char* label : {"main", "dashboard", "popup"}) {
            fw::WindowOptions window = page_window(label, "index.html");
            window.visible = false;
            options.declared_windows.push_back(window);
        }
        // configure installs the application's command handler, then this build's access check, on
        // the builder before the app is built.
        options.configure = [](fw::AppBuilder& builder) {
            builder.invoke_handler(commands::invoke_handler);
            install_access_check(builder);
        };
        return options;
    }

    TestApp app_;
};

TEST(AccessCheckTest, RefusedCallsNeverReachAHandler) {
    GuardedCommandApp app;
    // Path, query and fragment follow the web app's origin here. The decisions below are the ones
    // the table rows give for the bare origin.
    ASSERT_TRUE(app.backend().navigate("main", kWebApp + "/workspace?tab=1#top"));
    // The table denies each of these to the web app. The reply must be exactly the not-allowed
    // text, not a handler's error.
    for (const char* command : {"start_recording", "get_settings", "get_auth_tokens", "insert_text", "plugin:store|get",
                                "plugin:event|emit", "reset_app_data"}) {
        auto reply = app.call("main", command);
        ASSERT_FALSE(reply.ok()) << command;
        EXPECT_EQ(reply.error(), fw::command_not_allowed_text(command));
    }
    // Granted: the handler answers (here with its argument error, as the call brought none).
    for (const char* command : {"set_mcp_credentials", "show_notification"}) {
        auto reply = app.call("main", command);
        ASSERT_FALSE(reply.ok()) << command;
        EXPECT_NE(reply.error(), fw::command_not_allowed_text(command));
        EXPECT_NE(reply.error().find("invalid args"), std::string::npos) << reply.error();
    }
    // The version command needs no arguments, so a granted call succeeds outright.
    EXPECT_TRUE(app.call("main", "plugin:app|version").ok());

    // popup was never navigated, so it still shows the local page. Its window label is enough for
    // the call to be refused.
    auto stranger = app.call("popup", "get_current_recording_state");
    ASSERT_FALSE(stranger.ok());
    EXPECT_EQ(stranger.error(), fw::command_not_allowed_text("get_current_recording_state"));
}

// These commands are granted to the dashboard, but the application's handler answers none of them.
// The reply is therefore the not-found text, which differs from the not-allowed text a refused
// call gets.
TEST(AccessCheckTest, GrantedCommandsWithoutHandlerAreNotFound) {
    GuardedCommandApp app;
    for (const char* command : {"cleanup_old_transcriptions", "clear_all_transcriptions", "copy_image_to_clipboard",
                                "delete_transcription_entry", "export_transcriptions", "get_transcription_history",
                                "open_logs_folder", "save_image_to_file", "save_transcription"}) {
        auto reply = app.call("dashboard", command);
        ASSERT_FALSE(reply.ok()) << command;
        EXPECT_EQ(reply.error(), fw::command_not_found_text(command));
    }
}

// One pattern text, a URL, and whether the parsed pattern must match that URL.
struct PatternRow {
    std::string name;
    std::string pattern;
    std::string url;
    bool matches;
};

class UrlPatternTest : public ::testing::TestWithParam<PatternRow> {};

// A row whose pattern fails to parse stops at the assertion rather than counting as a non-match.
TEST_P(UrlPatternTest, Matches) {
    const PatternRow& row = GetParam();
    auto pattern = fw::UrlPattern::parse(row.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern.value().matches(row.url), row.matches);
}

// The rows fix the matching rules. The wildcard needs at least one whole label before the domain.
// Scheme and port must agree, with 443 written out equal to https's default, and ":*" takes any
// port or none. Host letters compare without case. The host after an '@' is the one matched, so a
// userinfo part cannot pass for the domain.
INSTANTIATE_TEST_SUITE_P(Rows, UrlPatternTest,
                         ::testing::ValuesIn(std::vector<PatternRow>{
                             {"Subdomain", "https://*.example.com", "https://app.example.com", true},
                             {"AnyPathQueryFragment", "https://*.example.com", "https://app.example.com/a/b?c=d#e",
                              true},
                             {"TrailingSlashPattern", "https://*.example.com/", "https://app.example.com/x", true},
                             {"NotTheBareDomain", "https://*.example.com", "https://example.com", false},
                             {"SchemeExact", "https://*.example.com", "http://app.example.com", false},
                             {"WssIsNotHttps", "https://*.example.com", "wss://app.example.com", false},
                             {"DefaultPortWritten", "https://*.example.com", "https://app.example.com:443/", true},
                             {"OtherPort", "https://*.example.com", "https://app.example.com:8443", false},
                             {"AnyPort", "http://*.dev.localhost:*", "http://app.dev.localhost:5173", true},
                             {"AnyPortWithoutPort", "http://*.dev.localhost:*", "http://app.dev.localhost", true},
                             {"ExplicitPort", "http://host.test:1420", "http://host.test:1420/", true},
                             {"ExplicitPortNotDefault", "http://host.test:1420", "http://host.test/", false},
                             {"ExactHost", "https://host.test", "https://HOST.test", true},
                             {"ExactHostNoSubdomain", "https://host.test", "https://a.host.test", false},
                             {"GluedLabel", "https://*.example.com", "https://appexample.com", false},
                             {"SuffixElsewhere", "https://*.example.com", "https://app.example.com.evil.test", false},
                             {"UserInfoIgnored", "https://*.example.com", "https://app.example.com@evil.test/", false},
                             {"Opaque", "https://*.example.com", "null", false},
                         }),
                         test_support::CaseName());

// Refused: a path beyond "/", a query or fragment, no scheme, an empty host, a wildcard that is
// not the first label, a port above 65535, and a wildcard with no domain after it.
TEST(UrlPatternTest, RefusesWhatItCannotHonour) {
    for (const char* text :
         {"https://*.example.com/path", "https://*.example.com/?q", "https://*.example.com#f", "example.com",
          "https://", "https://a.*.example.com", "https://*.example.com:99999", "https://*."}) {
        EXPECT_FALSE(fw::UrlPattern::parse(text).ok()) << text;
    }
}

}  // namespace
}  // namespace tavrin::test
