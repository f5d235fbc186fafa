// Credentials: handed over, kept (the token only sealed), loaded back, cleared, never logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands/auth.hpp"
#include "settings_fixture.hpp"

namespace {

using fw::Json;
using fw::log::Level;
using tavrin::commands::AuthTokens;
using tavrin::test::CapturedLog;
using tavrin::test::count_of;
using tavrin::test::read_file;
using tavrin::test::SettingsApp;
using tavrin::test::SettingsAppOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace auth = tavrin::commands;

// The log target of the credential commands; the "[MCP]" messages and the warning for an
// unopenable token are expected here.
constexpr const char* kAuthTarget = "tavrin_app_lib::commands::auth";
// The root target, where the load path reports the tray refresh and a store that fails to open.
constexpr const char* kRootTarget = "tavrin_app_lib";
// A made-up token; its middle segment is also searched for on its own, so no part of the token may
// leak into the file or the log.
const std::string kToken = "eyJhbGciOi.secret-access-token.Zm9vYmFy";

// No record at any level carries a credential value.
void expect_no_credentials_logged(const CapturedLog& log, const std::vector<std::string>& values) {
    // Checks every captured record at every level against every value, and names the record's
    // target on failure.
    for (const auto& record : log.records()) {
        for (const auto& value : values) EXPECT_THAT(record.message, Not(HasSubstr(value))) << record.target;
    }
}

Json auth_file(SettingsApp& app) { return Json::parse(read_file(app.store_file("auth"))); }

// A fresh app holds nothing. The JSON form always carries all four keys, set to null when absent
// and in this fixed order, and no credentials count as signed out.
TEST(Credentials, NothingHeldAtFirst) {
    SettingsApp app;
    auto handle = app.handle();
    EXPECT_EQ(auth::get_auth_tokens(handle).value(), AuthTokens{});
    EXPECT_EQ(auth::auth_tokens_to_json(AuthTokens{}).dump(),
              R"({"access_token":null,"user_id":null,"business_domain":null,"business_id":null})");
    EXPECT_FALSE(auth::get_auth_status(handle).value());
    EXPECT_FALSE(auth::read_initial_credentials(handle));
}

// A successful set does four things: memory holds all four values; only the token is sealed in the
// file; each event fires once with true; and the tray menu is rebuilt once with its first item
// enabled.
TEST(Credentials, SetStoresSealedTokenAnnouncesAndRebuildsTheTray) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    ASSERT_TRUE(auth::set_mcp_credentials(handle, kToken, "user-42", "acme.example", "biz-7").ok());

    const AuthTokens held = auth::get_auth_tokens(handle).value();
    EXPECT_EQ(held, (AuthTokens{kToken, "user-42", "acme.example", "biz-7"}));
    EXPECT_TRUE(auth::get_auth_status(handle).value());
    EXPECT_EQ(auth::auth_tokens_to_json(held)["access_token"], kToken);

    // The raw bytes are searched, not only the parsed fields, so the clear token cannot appear
    // anywhere in the file.
    const std::string bytes = read_file(app.store_file("auth"));
    EXPECT_THAT(bytes, Not(HasSubstr(kToken)));
    EXPECT_THAT(bytes, Not(HasSubstr("secret-access-token")));
    const Json file = Json::parse(bytes);
    EXPECT_TRUE(tavrin::services::TokenProtector::is_protected(file["access_token"].get<std::string>()));
    EXPECT_EQ(file["user_id"], "user-42");
    EXPECT_EQ(file["business_domain"], "acme.example");
    EXPECT_EQ(file["business_id"], "biz-7");

    EXPECT_THAT(app.events("mcp-credentials-changed"), ElementsAre(Json(true)));
    EXPECT_THAT(app.events("auth-status-changed"), ElementsAre(Json(true)));
    EXPECT_EQ(count_of(app.oplog(), "tray.set_menu main"), 1);
    EXPECT_EQ(app.tray_menu().at(0).id, "recording_mode");
    EXPECT_TRUE(app.tray_menu().at(0).enabled);
    EXPECT_THAT(log.messages(kAuthTarget), ElementsAre("[MCP] set_mcp_credentials invoked from Tavrin webapp",
                                                       "[MCP] Credentials stored successfully"));
    expect_no_credentials_logged(log, {kToken, "secret-access-token"});
}

// Two apps run one after the other. The second starts from copies of the first's auth file and key
// file, so it can unseal the token.
TEST(Credentials, SealedTokenLoadsBackAtTheNextStart) {
    std::string auth_bytes;
    std::string key_bytes;
    {
        SettingsApp first;
        auto handle = first.handle();
        ASSERT_TRUE(auth::set_mcp_credentials(handle, kToken, "user-42", "acme.example", "biz-7").ok());
        auth_bytes = read_file(first.store_file("auth"));
        // The key file has to be copied too; a token sealed under another key is not loaded (see
        // the cases below).
        key_bytes = read_file(first.key_path());
    }
    CapturedLog log;
    SettingsApp second(SettingsAppOptions().file("auth.json", auth_bytes).file("token.key", key_bytes));
    auto handle = second.handle();
    // False even though the store holds complete credentials; only the explicit load below brings
    // them into memory.
    EXPECT_FALSE(auth::read_initial_credentials(handle));
    auth::load_stored_credentials(handle);

    EXPECT_EQ(auth::get_auth_tokens(handle).value(), (AuthTokens{kToken, "user-42", "acme.example", "biz-7"}));
    // A load announces the credentials but not a change of sign-in status, and rebuilds the tray
    // once.
    EXPECT_THAT(second.events("mcp-credentials-changed"), ElementsAre(Json(true)));
    EXPECT_TRUE(second.events("auth-status-changed").empty());
    EXPECT_EQ(count_of(second.oplog(), "tray.set_menu main"), 1);
    EXPECT_TRUE(log.has(Level::Info, kAuthTarget, "Loaded MCP credentials from store"));
    EXPECT_TRUE(log.has(Level::Info, kRootTarget, "Loaded stored MCP credentials, refreshing tray menu"));
    // The load reads the store and never writes it.
    EXPECT_EQ(read_file(second.store_file("auth")), auth_bytes);
    expect_no_credentials_logged(log, {kToken});
}

// One stored auth file, whether the load should accept it, and what memory should hold afterwards.
struct StoredCase {
    std::string name;
    Json file;
    bool complete;
    AuthTokens expected;
};

// The load needs access_token, user_id and business_domain as strings, while business_id may be
// missing. Empty strings count as present, and a token without the sealed prefix is taken as it
// is. A non-string field, a missing domain, or a sealed token this app's key cannot open leaves
// memory empty. The event carries whether the load succeeded, and the tray is rebuilt only on
// success.
TEST(Credentials, StartUpLoadTakesOnlyCompleteCredentials) {
    const std::vector<StoredCase> cases = {
        {"plain token, no business id",
         Json::object({{"access_token", "plain-token"}, {"user_id", "u"}, {"business_domain", "d"}}), true,
         AuthTokens{"plain-token", "u", "d", std::nullopt}},
        {"empty texts count as present",
         Json::object({{"access_token", ""}, {"user_id", ""}, {"business_domain", ""}, {"business_id", ""}}), true,
         AuthTokens{"", "", "", ""}},
        {"user id is a number", Json::object({{"access_token", "t"}, {"user_id", 42}, {"business_domain", "d"}}), false,
         AuthTokens{}},
        {"domain missing", Json::object({{"access_token", "t"}, {"user_id", "u"}, {"business_id", "b"}}), false,
         AuthTokens{}},
        {"sealed under another key",
         Json::object({{"access_token", std::string(tavrin::services::kProtectedTokenPrefix) +
                                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                       {"user_id", "u"},
                       {"business_domain", "d"}}),
         false, AuthTokens{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        SettingsApp app(SettingsAppOptions().file("auth.json", c.file.dump()));
        auto handle = app.handle();
        auth::load_stored_credentials(handle);
        EXPECT_EQ(auth::get_auth_tokens(handle).value(), c.expected);
        EXPECT_THAT(app.events("mcp-credentials-changed"), ElementsAre(Json(c.complete)));
        EXPECT_EQ(count_of(app.oplog(), "tray.set_menu main"), c.complete ? 1 : 0);
    }
}

TEST(Credentials, UnopenableSealedTokenIsAWarningWithoutTheValue) {
    // The token is sealed with a key file in a temporary folder that is separate from the app's.
    // The folder goes away when the lambda returns, but the sealed string is kept.
    const std::string sealed_elsewhere = [] {
        tavrin::test::SettingsTempDir dir;
        tavrin::services::TokenProtector other(
            std::make_shared<tavrin::services::FileTokenKeySource>(dir.path() / "token.key"));
        return other.protect(kToken).value();
    }();
    CapturedLog log;
    SettingsApp app(SettingsAppOptions().file(
        "auth.json",
        Json::object({{"access_token", sealed_elsewhere}, {"user_id", "u"}, {"business_domain", "d"}}).dump()));
    auto handle = app.handle();
    auth::load_stored_credentials(handle);
    EXPECT_EQ(auth::get_auth_tokens(handle).value(), AuthTokens{});
    bool warned = false;
    // Any Warn record under the auth target counts; its text is not checked beyond carrying no
    // credential.
    for (const auto& record : log.records()) warned |= record.level == Level::Warn && record.target == kAuthTarget;
    EXPECT_TRUE(warned);
    expect_no_credentials_logged(log, {kToken, sealed_elsewhere});
}

// Garbage in the auth file: the load opens an empty store and reports false. The damaged file is
// moved off its path, and a later set writes a new file in its place.
TEST(Credentials, DamagedAuthFileOpensEmptyAndIsReplacedByTheNextSave) {
    CapturedLog log;
    SettingsApp app(SettingsAppOptions().file("auth.json", "\x01garbage{{"));
    auto handle = app.handle();
    auth::load_stored_credentials(handle);
    EXPECT_EQ(auth::get_auth_tokens(handle).value(), AuthTokens{});
    EXPECT_THAT(app.events("mcp-credentials-changed"), ElementsAre(Json(false)));
    // The one warning is the store's, naming the file it set aside; the credentials say nothing.
    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        if (record.level == Level::Warn) warnings.push_back(record.message);
    }
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    // The warning names the full store path.
    EXPECT_THAT(warnings.front(), HasSubstr(app.store_file("auth").string() + " is damaged"));
    EXPECT_FALSE(std::filesystem::exists(app.store_file("auth")));

    ASSERT_TRUE(auth::set_mcp_credentials(handle, kToken, "u", "d", "b").ok());
    EXPECT_EQ(auth_file(app)["user_id"], "u");
}

// Clearing empties memory and writes an empty object to the file. Both events fire with false, and
// the tray is rebuilt a second time with its first item disabled.
TEST(Credentials, ClearEmptiesMemoryAndStoreAndAnnounces) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    ASSERT_TRUE(auth::set_mcp_credentials(handle, kToken, "u", "d", "b").ok());
    ASSERT_TRUE(auth::clear_auth(handle).ok());

    EXPECT_EQ(auth::get_auth_tokens(handle).value(), AuthTokens{});
    EXPECT_EQ(auth_file(app), Json::object());
    EXPECT_THAT(app.events("mcp-credentials-changed"), ElementsAre(Json(true), Json(false)));
    EXPECT_THAT(app.events("auth-status-changed"), ElementsAre(Json(true), Json(false)));
    EXPECT_EQ(count_of(app.oplog(), "tray.set_menu main"), 2);
    EXPECT_FALSE(app.tray_menu().at(0).enabled);

    // Nothing stored: still a success, saved, and announced.
    ASSERT_TRUE(auth::clear_auth(handle).ok());
    // A second clear, with nothing stored, still succeeds and announces false again.
    EXPECT_THAT(app.events("mcp-credentials-changed"), ElementsAre(Json(true), Json(false), Json(false)));
    EXPECT_TRUE(log.has(Level::Info, kAuthTarget, "[MCP] Credentials cleared"));
    expect_no_credentials_logged(log, {kToken});
}

// Unlike clear_auth, this clear empties memory and store but sends no event and touches no tray.
TEST(Credentials, ClearCredentialsAndStoreSendsNoEvent) {
    CapturedLog log;
    SettingsApp app;
    auto handle = app.handle();
    ASSERT_TRUE(auth::set_mcp_credentials(handle, kToken, "u", "d", "b").ok());
    // The oplog is cleared after the set, so the emptiness check below covers only the clear.
    app.backend().oplog().clear();
    ASSERT_TRUE(auth::clear_credentials_and_store(handle).ok());
    EXPECT_EQ(auth::get_auth_tokens(handle).value(), AuthTokens{});
    EXPECT_EQ(auth_file(app), Json::object());
    EXPECT_THAT(app.events("mcp-credentials-changed"), ElementsAre(Json(true)));
    EXPECT_TRUE(app.oplog().empty());
    EXPECT_TRUE(log.has(Level::Info, kAuthTarget, "[MCP] Credentials cleared (memory + store)"));
}

// Each fault is armed for one call of the named store operation on the "auth" store. The command
// reports the store's message behind a prefix that says which step failed.
TEST(Credentials, StoreFailuresAreReportedWithTheirPrefix) {
    SettingsApp app;
    auto handle = app.handle();

    app.backend().faults().fail("store.open", "no folder", 1, "auth");
    auto opened = auth::set_mcp_credentials(handle, kToken, "u", "d", "b");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Failed to open auth store: no folder");
    // Memory already holds "u" even though the store could not be opened, so memory is written
    // before the store is opened.
    EXPECT_EQ(auth::get_auth_tokens(handle).value().user_id, "u");

    app.backend().faults().fail("store.save", "disk full", 1, "auth");
    auto saved = auth::set_mcp_credentials(handle, kToken, "u2", "d", "b");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Failed to save auth store: disk full");
    EXPECT_TRUE(app.events("mcp-credentials-changed").empty());
    // No file exists: the first set failed at open and this one at save.
    EXPECT_FALSE(std::filesystem::exists(app.store_file("auth")));

    app.backend().faults().fail("store.save", "disk full", 1, "auth");
    auto cleared = auth::clear_auth(handle);
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error(), "Failed to save auth store: disk full");
    // Memory is emptied even though saving the empty store failed.
    EXPECT_EQ(auth::get_auth_tokens(handle).value(), AuthTokens{});

    app.backend().faults().fail("store.open", "no folder", 1, "auth");
    CapturedLog log;
    auth::load_stored_credentials(handle);
    // A load whose store fails to open logs a warning under the root target that wraps the
    // command's own prefixed error.
    EXPECT_TRUE(log.has(Level::Warn, kRootTarget, "Failed to load auth tokens: Failed to open auth store: no folder"));
}

// A token that cannot be sealed is never written in clear: the save fails and the file keeps
// what it had.
TEST(Credentials, TokenThatCannotBeProtectedFailsTheSave) {
    // The existing file contents, which must survive the refused save byte for byte.
    const std::string before = R"({"user_id":"old"})";
    CapturedLog log;
    // The key file cannot be created: its folder is a file.
    SettingsApp app(
        SettingsAppOptions().file("auth.json", before).file("blocked", "not a folder").key_at("blocked/token.key"));
    auto handle = app.handle();
    auto refused = auth::set_mcp_credentials(handle, kToken, "u", "d", "b");
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), HasSubstr("Failed to save auth store: "));
    EXPECT_EQ(read_file(app.store_file("auth")), before);
    EXPECT_TRUE(app.events("mcp-credentials-changed").empty());
    expect_no_credentials_logged(log, {kToken});
}

// Changes of the credentials are serialised across memory, store and events: while another
// change holds the writer lock, a set does not even touch memory.
TEST(Credentials, SetWaitsForAChangeInProgress) {
    SettingsApp app;
    std::future<fw::Status> pending;
    {
        // The test itself holds the credentials' writer mutex, so a set on another thread has to
        // wait for it.
        std::lock_guard held(app.auth().writer_mutex());
        pending = std::async(std::launch::async, [&app] {
            auto own = app.handle();
            return auth::set_mcp_credentials(own, kToken, "u", "d", "b");
        });
        // The set is still blocked after 200 ms; memory and store show no trace of it while it
        // waits.
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(app.auth().read_credentials(), AuthTokens{});
        EXPECT_FALSE(std::filesystem::exists(app.store_file("auth")));
    }
    // The lock is released at the end of the block above, and the waiting set then completes and
    // writes both memory and file.
    ASSERT_TRUE(pending.get().ok());
    EXPECT_EQ(app.auth().read_credentials().user_id, "u");
    EXPECT_EQ(auth_file(app)["user_id"], "u");
}

}  // namespace
