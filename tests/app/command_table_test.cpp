// The command table as a page sees it: names, argument errors, and the at-once answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/settings_fixture.hpp"
#include "commands/mod.hpp"
#include "services/action_state.hpp"
#include "support/test_app.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Wraps a TestApp whose handler table is commands::invoke_handler and which manages the app state,
// an action-state manager and an AuthState, so commands are called as the dashboard page would
// call them. The tests send bad arguments, unknown names and simple queries through call and
// compare the exact replies. Argument errors come back before any handler runs, and credentials
// stored by set_mcp_credentials are read back through get_auth_status in the same app.
class CommandTableApp {
public:
    CommandTableApp() : app_(options()) {
        // The AuthState's TokenProtector takes its key from a token.key file inside the app's
        // store folder.
        auto keys = std::make_shared<services::FileTokenKeySource>(app_.store_dir() / "token.key");
        app_.handle().manage(state::AppState::create());
        app_.handle().manage(std::make_shared<services::ActionStateManager>());
        app_.handle().manage(std::make_shared<commands::AuthState>(std::make_shared<services::TokenProtector>(keys)));
    }

    // Every call comes from the dashboard window, the only window declared in options; args
    // default to an empty JSON object.
    fw::Result<fw::Json> call(const std::string& command, fw::Json args = fw::Json::object()) {
        return app_.call("dashboard", command, std::move(args));
    }

private:
    static TestAppOptions options() {
        TestAppOptions options;
        options.folder_prefix = "tavrin-settings";
        options.identifier = "com.tavrin.commandtest";
        options.name = "Command Test";
        options.declared_windows = {page_window("dashboard", "index.html")};
        options.configure = [](fw::AppBuilder& builder) { builder.invoke_handler(commands::invoke_handler); };
        return options;
    }

    TestApp app_;
};

// args is JSON text parsed per case; error is the whole expected message, naming the argument and
// the command.
struct ArgumentCase {
    const char* command;
    const char* args;
    const char* error;
};

TEST(CommandTable, ArgumentErrorsStopTheCallBeforeTheHandler) {
    const ArgumentCase cases[] = {
        {"insert_text", "{}",
         "invalid args `text` for command `insert_text`: command insert_text missing required key text"},
        {"copy_text_to_clipboard", R"({"text": 5})",
         "invalid args `text` for command `copy_text_to_clipboard`: invalid type: integer `5`, expected a string"},
        {"test_transcription_event", R"({"text": null})",
         "invalid args `text` for command `test_transcription_event`: invalid type: null, expected a string"},
        {"set_mcp_credentials", R"({"accessToken": "t", "userId": "u", "businessDomain": "d"})",
         "invalid args `businessId` for command `set_mcp_credentials`: command set_mcp_credentials missing required "
         "key businessId"},
        {"save_settings", "{}",
         "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
    };
    CommandTableApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The format is invalid args, the key, the command, then the decoder's reason, such as a
        // missing key or the wrong type.
        auto reply = app.call(c.command, fw::Json::parse(c.args));
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), c.error);
    }
    // The credentials handler never ran: nothing is held.
    auto tokens = app.call("get_auth_tokens");
    ASSERT_TRUE(tokens.ok()) << tokens.error();
    EXPECT_TRUE(tokens.value()["access_token"].is_null());
}

TEST(CommandTable, UnknownAndHandlerlessNamesAreNotFound) {
    CommandTableApp app;
    // Matching is exact: a name differing only in case, names without a handler and the empty
    // string all give Command <name> not found.
    for (const char* name : {"Get_settings", "get_transcription_history", "open_logs_folder", ""}) {
        auto reply = app.call(name);
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), std::string("Command ") + name + " not found");
    }
}

TEST(CommandTable, AnswersQueriesAndTaskCommands) {
    CommandTableApp app;
    auto state = app.call("get_current_recording_state");
    ASSERT_TRUE(state.ok()) << state.error();
    // A fresh app reports idle with a null error, no active action and the default hotkey.
    EXPECT_EQ(state.value(), fw::Json::parse(R"({"state":"idle","error":null})"));

    auto active = app.call("is_action_active");
    ASSERT_TRUE(active.ok()) << active.error();
    EXPECT_EQ(active.value(), fw::Json(false));

    auto settings = app.call("get_settings");
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings.value()["hotkey"], "CommandOrControl+Shift+Space");

    auto saved = app.call(
        "set_mcp_credentials",
        fw::Json::parse(R"({"accessToken": "secret", "userId": "u1", "businessDomain": "acme", "businessId": "b1"})"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto status = app.call("get_auth_status");
    ASSERT_TRUE(status.ok()) << status.error();
    // Saving all four credential keys makes get_auth_status answer true in the same app.
    EXPECT_EQ(status.value(), fw::Json(true));

    auto ready = app.call("dashboard_ready");
    ASSERT_TRUE(ready.ok()) << ready.error();
    EXPECT_EQ(ready.value(), fw::Json(nullptr));
}

}  // namespace
}  // namespace tavrin::test
