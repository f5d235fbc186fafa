// The permission questions of the pages: every one answers true, repeatedly and before any
// other command; the notification request needs its plug-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/recording_fixture.hpp"
#include "framework/plugins.hpp"

namespace tavrin::test {
namespace {

// Each of the six questions is asked twice from a fresh app, once with the notification plug-in's
// state managed and once without it.
TEST(PermissionCommands, EveryQuestionIsAnsweredTrueFromAPage) {
    const char* const always_true[] = {"check_microphone_permission",    "request_microphone_permission",
                                       "check_accessibility_permission", "request_accessibility_permission",
                                       "test_automation_permission",     "request_notification_permission"};
    for (const bool with_plugin : {true, false}) {
        SCOPED_TRACE(with_plugin ? "with the notification plug-in" : "without the notification plug-in");
        RecordingApp app;
        if (with_plugin) {
            // Registering the plug-in's state on the handle is what
            // request_notification_permission needs in order to answer.
            app.handle().manage(std::make_shared<fw::plugins::NotificationPluginState>(app.handle().notifications()));
        }
        // Both logs are emptied first, so that the final checks see only what the permission calls
        // did.
        app.backend().oplog().clear();
        app.clear_events();
        for (int round = 0; round < 2; ++round) {
            for (const char* command : always_true) {
                SCOPED_TRACE(command);
                auto answer = app.call(command);
                // Without that state, only this command fails, in both rounds, with the handle's
                // missing-state text built from the state type's name.
                if (!with_plugin && std::string(command) == "request_notification_permission") {
                    ASSERT_FALSE(answer.ok());
                    EXPECT_EQ(answer.error(),
                              fw::AppHandle::missing_state_text(typeid(fw::plugins::NotificationPluginState).name()));
                    continue;
                }
                ASSERT_TRUE(answer.ok()) << answer.error();
                EXPECT_EQ(answer.value(), fw::Json(true));
            }
        }
        // Nothing was asked of the desktop and nobody heard anything.
        app.backend().drain();
        // The drain lets any queued desktop operation reach the oplog before checking that it is
        // empty.
        EXPECT_TRUE(app.backend().oplog().entries().empty());
        EXPECT_TRUE(app.event_names().empty());
    }
}

}  // namespace
}  // namespace tavrin::test
