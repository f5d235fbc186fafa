// Desktop notifications against a fake notification server on this process's own session bus:
// the server sees the title, the body and who sent them; without a server the failure comes
// back as text.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../framework/gtk/desktop_notifications.hpp"
#include "desktop_test_support.hpp"
#include "fake_notification_server.hpp"

namespace fw::gtk::testing {
namespace {

class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { link_.attach(&host_); }

    RecordingHost host_;
    HostLink link_;
    DesktopNotifications notifications_{std::make_shared<MainThread>(), link_};
};

TEST_F(DesktopNotificationsTest, TheServerReceivesTitleAndBodyUnderTheApplicationsName) {
    FakeNotificationServer server;
    ASSERT_TRUE(notifications_.show("Transcription failed", "Check your <b>network</b> & try again"));
    ASSERT_TRUE(notifications_.show("Second", ""));
    EXPECT_EQ(
        server.seen(),
        (std::vector<Notified>{
            {"Desk Test", "Transcription failed", "Check your <b>network</b> & try again", "org.example.DeskTest"},
            {"Desk Test", "Second", "", "org.example.DeskTest"},
        }));
}

TEST_F(DesktopNotificationsTest, WithoutAServerTheFailureIsReported) {
    const Status shown = notifications_.show("Nobody", "listens");
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with("Failed to show notification: ")) << shown.error();
    EXPECT_GT(shown.error().size(), std::string("Failed to show notification: ").size());
}

}  // namespace
}  // namespace fw::gtk::testing
