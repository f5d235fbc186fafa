// show_notification as the main window's notification bridge calls it: what reaches the
// desktop, what the page hears back, and what happens without the plug-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/mod.hpp"
#include "commands/notification.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/plugins.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Wraps a TestApp with one declared page window, "main", and the command handler. The notification
// plug-in is registered only when with_plugin is set, and call sends show_notification as if from
// "main".
class NotificationApp {
public:
    explicit NotificationApp(bool with_plugin = true, std::shared_ptr<fw::Clock> clock = nullptr)
        : app_(options(with_plugin, std::move(clock))) {}

    fw::Result<fw::Json> call(fw::Json args) { return app_.call("main", "show_notification", std::move(args)); }
    fw::headless::HeadlessBackend& backend() { return app_.backend(); }
    fw::AppHandle handle() { return app_.handle(); }

private:
    static TestAppOptions options(bool with_plugin, std::shared_ptr<fw::Clock> clock) {
        TestAppOptions options;
        options.clock = std::move(clock);
        options.folder_prefix = "tavrin-notification";
        options.identifier = "com.tavrin.notificationtest";
        options.name = "Notification Test";
        options.declared_windows = {page_window("main", "index.html")};
        // The lambda captures with_plugin by value, so it is the plug-in registration that
        // separates the two kinds of app.
        options.configure = [with_plugin](fw::AppBuilder& builder) {
            if (with_plugin) builder.plugin(fw::plugins::notification());
            builder.invoke_handler(commands::invoke_handler);
        };
        return options;
    }

    TestApp app_;
};

TEST(ShowNotification, ShowsTheTitleAndBodyAsGiven) {
    NotificationApp app;
    // Trailing spaces in the title and an empty body must reach the backend unchanged; each
    // success answers null.
    for (const char* body : {"Your report is ready ✓", ""}) {
        auto answer = app.call({{"title", "Tavrin  "}, {"body", body}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_TRUE(answer.value().is_null());
    }
    const auto shown = app.backend().notifications_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Tavrin  ");
    EXPECT_EQ(shown[0].body, "Your report is ready ✓");
    EXPECT_EQ(shown[1].body, "");
}

TEST(ShowNotification, ABadArgumentShowsNothing) {
    NotificationApp app;
    // A missing body, a non-string title and a missing title must each fail with an error naming
    // show_notification, and show nothing.
    for (const auto& args :
         {fw::Json{{"title", "Only a title"}}, fw::Json{{"title", 3}, {"body", "b"}}, fw::Json{{"body", "no title"}}}) {
        SCOPED_TRACE(args.dump());
        auto answer = app.call(args);
        ASSERT_FALSE(answer.ok());
        EXPECT_NE(answer.error().find("show_notification"), std::string::npos) << answer.error();
    }
    EXPECT_TRUE(app.backend().notifications_shown().empty());
}

TEST(ShowNotification, TheDesktopsRefusalIsTheAnswer) {
    NotificationApp app;
    // With kAlways, every show fails, and the backend's message becomes the command's error
    // verbatim.
    app.backend().faults().fail("notification.show", "no notification server", fw::headless::FaultInjector::kAlways);
    auto answer = app.call({{"title", "t"}, {"body", "b"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "no notification server");
}

// A page that notifies in a loop reaches the desktop a few times a second; the program's own
// notifications are not the page's to use up.
TEST(ShowNotification, APagesNotificationsBeyondAFewASecondAreDroppedAndLoggedOnceASecond) {
    const CapturedLog log;
    auto clock = std::make_shared<fw::VirtualClock>();
    NotificationApp app(true, clock);
    // Makes 20 calls and counts those refused with the drop error; any other failure breaks the
    // expectation inside.
    const auto burst = [&] {
        std::size_t dropped = 0;
        for (int i = 0; i < 20; ++i) {
            auto answer = app.call({{"title", "flood " + std::to_string(i)}, {"body", ""}});
            if (answer.ok()) continue;
            EXPECT_EQ(answer.error(), commands::kNotificationDroppedError);
            ++dropped;
        }
        return dropped;
    };
    const auto per_second = static_cast<std::size_t>(commands::kPageNotificationsPerSecond);
    EXPECT_EQ(burst(), 20 - per_second);
    // The program's own send_notification still shows after the page's allowance is used up, so it
    // does not count against the page limit.
    EXPECT_TRUE(commands::send_notification(app.handle(), "Transcription failed", "").ok());
    // Advancing the virtual clock by one second starts a fresh allowance, so the second burst
    // passes the same number of notifications as the first.
    clock->advance(1s);
    EXPECT_EQ(burst(), 20 - per_second);

    const auto shown = app.backend().notifications_shown();
    // Expects per_second from the first burst, the program's one, then per_second from the second,
    // in that order.
    ASSERT_EQ(shown.size(), 2 * per_second + 1);
    EXPECT_EQ(shown[0].title, "flood 0");
    EXPECT_EQ(shown[per_second].title, "Transcription failed");
    EXPECT_EQ(shown[per_second + 1].title, "flood 0");
    EXPECT_EQ(log.messages(commands::kNotificationTarget, fw::log::Level::Warn).size(), 2u)
        << "one line for each second with drops";
}

TEST(ShowNotification, WithoutThePluginItFailsAndShowsNothing) {
    NotificationApp app(false);
    // Without the plug-in the command fails, and the backend records no notification.
    auto answer = app.call({{"title", "t"}, {"body", "b"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(app.backend().notifications_shown().empty());
}

}  // namespace
}  // namespace tavrin::test
