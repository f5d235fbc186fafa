// Completing onboarding and showing the wizard again, as the pages call them: the order of
// what the desktop does, the welcome notification on virtual time, and every failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/onboarding.hpp"
#include "framework/plugins.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;

// Every log check in this file matches records under this target, which is taken from the
// onboarding commands module rather than spelled out here.
constexpr const char* kTarget = commands::kOnboardingTarget;

// Each test gets its own app and log. Because log_ is declared before app_, it is constructed
// first and destroyed last, so it captures whatever the app logs while it is built and torn down.
class Onboarding : public ::testing::Test {
protected:
    // Only these three windows are declared. The notification plugin state is registered on the
    // handle before any command is called, wrapping the handle's own notifications.
    Onboarding() : app_(windows_only({"dashboard", "onboarding", "main"})) {
        app_.handle().manage(std::make_shared<fw::plugins::NotificationPluginState>(app_.handle().notifications()));
    }

    // Opens the settings store afresh on each call and yields nullopt only when it cannot be
    // opened. Otherwise it returns whatever the store holds under the flag key.
    std::optional<fw::Json> stored_flag() {
        auto store = app_.handle().stores().open("settings");
        if (!store) return std::nullopt;
        return store.value()->get("onboarding_completed");
    }
    // Draining first makes the backend record operations that are still queued. The log is
    // cumulative until it is cleared, so callers see every entry since the last clear.
    std::vector<std::string> oplog() {
        app_.backend().drain();
        return app_.backend().oplog().entries();
    }
    // A notification counts only when both its title and its body equal the welcome texts exactly,
    // so any other notification shown does not raise the count.
    std::size_t welcomes() {
        std::size_t n = 0;
        for (const auto& shown : app_.backend().notifications_shown()) {
            n += shown.title == "Tavrin is ready!" && shown.body == "You'll receive notifications here." ? 1 : 0;
        }
        return n;
    }
    // Lets the welcome task's 1.5 s pass; true once it has sent.
    bool let_the_welcome_come() {
        // Waiting for one sleeper first means the welcome task is already parked on the virtual
        // clock. The advance then wakes it instead of passing before it sleeps.
        if (!app_.clock().wait_for_sleepers(1)) return false;
        app_.clock().advance(commands::kWelcomeNotificationDelay);
        // The send happens on the woken task, not on this thread, so the count is polled until it
        // reaches exactly one.
        return eventually([&] { return welcomes() == 1; });
    }

    CapturedLog log_;
    RecordingApp app_;
};

TEST_F(Onboarding, CompletingStoresTheFlagClosesTheWizardThenUpdatesTrayAndShowsMain) {
    // The wizard is shown first, so closing it is an operation the log can record.
    ASSERT_TRUE(app_.handle().get_window("onboarding")->show().ok());
    auto done = app_.call("complete_onboarding");
    ASSERT_TRUE(done.ok()) << done.error();
    // On success the command answers with a null value.
    EXPECT_TRUE(done.value().is_null());

    EXPECT_EQ(stored_flag(), fw::Json(true));
    EXPECT_FALSE(app_.handle().get_window("onboarding"));
    // in_order checks only the relative order of these entries; other operations may sit between
    // them.
    EXPECT_TRUE(in_order(oplog(), {"window.close onboarding", "tray.set_menu main", "window.show main",
                                   "window.center main", "window.focus main"}));
    EXPECT_TRUE(app_.visible("main"));
    EXPECT_TRUE(app_.focused("main"));
    EXPECT_TRUE(log_.has(Level::Info, kTarget, "[ONBOARDING] MCP credentials available: true"));
    EXPECT_TRUE(log_.has(Level::Info, kTarget, "[ONBOARDING] Full app initialized, onboarding complete!"));
    // Signed in: the microphone and mode submenus are enabled.
    auto tray = app_.backend().tray_icon("main");
    // The tray menu was rebuilt for the main window; its first two entries must exist before their
    // enabled flags are read.
    ASSERT_TRUE(tray);
    ASSERT_GE(tray->menu.size(), 2U);
    EXPECT_TRUE(tray->menu.at(0).enabled);
    EXPECT_TRUE(tray->menu.at(1).enabled);
}

TEST_F(Onboarding, TheWelcomeArrivesOneAndAHalfSecondsAfterTheAnswer) {
    ASSERT_TRUE(app_.call("complete_onboarding").ok());
    ASSERT_TRUE(app_.clock().wait_for_sleepers(1));
    // With a delay of 1.5 s, advancing by 1499 ms leaves the task still asleep and nothing shown.
    // The final millisecond wakes it.
    app_.clock().advance(commands::kWelcomeNotificationDelay - 1ms);
    EXPECT_EQ(app_.clock().sleepers(), 1U);
    EXPECT_EQ(welcomes(), 0U);
    app_.clock().advance(1ms);
    ASSERT_TRUE(eventually([&] { return welcomes() == 1; }));
    EXPECT_TRUE(eventually([&] { return log_.has(Level::Info, kTarget, "[ONBOARDING] Welcome notification sent"); }));
}

TEST_F(Onboarding, AFailedWelcomeIsOnlyAWarning) {
    // The fault fails a single attempt, and only for the notification whose subject is the welcome
    // title. The command's own answer is unaffected.
    app_.backend().faults().fail("notification.show", "no notification server", 1, "Tavrin is ready!");
    ASSERT_TRUE(app_.call("complete_onboarding").ok());
    ASSERT_TRUE(app_.clock().wait_for_sleepers(1));
    // Advancing by the full delay wakes the task, whose send then meets the injected failure. It
    // is reported only as a warning.
    app_.clock().advance(commands::kWelcomeNotificationDelay);
    EXPECT_TRUE(eventually([&] {
        return log_.has(Level::Warn, kTarget,
                        "[ONBOARDING] Failed to send welcome notification: no notification server");
    }));
}

TEST_F(Onboarding, EachFailureIsAnsweredWithItsTextAndNobodyIsLeftWithoutAWindow) {
    // Each case names the failing operation and its subject, the exact error text expected, and
    // whether the wizard had already been closed when the failure struck.
    struct Case {
        const char* name;
        const char* operation;
        const char* subject;
        const char* answer;
        bool wizard_closed;
    };
    const Case cases[] = {
        {"store does not open", "store.open", "settings", "Failed to open settings store: disk gone", false},
        {"store does not save", "store.save", "settings", "Failed to save settings: disk gone", false},
        // The wizard is closed by then: the main window and the welcome still come.
        {"tray menu refused", "tray.set_menu", "main", "Failed to set tray menu: disk gone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case builds its own app. Faults set with kAlways keep failing, and would otherwise
        // carry over from one case to the next.
        RecordingApp app(windows_only({"dashboard", "onboarding", "main"}));
        app.handle().manage(std::make_shared<fw::plugins::NotificationPluginState>(app.handle().notifications()));
        ASSERT_TRUE(app.handle().get_window("onboarding")->show().ok());
        // Every attempt at this operation on this subject fails with "disk gone" for the rest of
        // the case.
        app.backend().faults().fail(c.operation, "disk gone", fw::headless::FaultInjector::kAlways, c.subject);

        auto done = app.call("complete_onboarding");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), c.answer);
        // The wizard is gone and main is visible exactly when the failure came at the tray step. A
        // store failure leaves the wizard open and main hidden.
        EXPECT_EQ(app.handle().get_window("onboarding").has_value(), !c.wizard_closed);
        EXPECT_EQ(app.visible("main"), c.wizard_closed);
        if (c.wizard_closed) {
            // After a tray failure the welcome task still sleeps, so advancing by the full delay
            // yields exactly one notification.
            ASSERT_TRUE(app.clock().wait_for_sleepers(1));
            app.clock().advance(commands::kWelcomeNotificationDelay);
            EXPECT_TRUE(eventually([&] { return app.backend().notifications_shown().size() == 1; }));
        } else {
            // Draining lets any pending work run before the check. With no sleeper, no welcome
            // task was ever started.
            app.backend().drain();
            EXPECT_EQ(app.clock().sleepers(), 0U) << "no welcome after a store failure";
        }
    }
}

TEST_F(Onboarding, ShowingTheWizardAgainRecreatesItWhenGone) {
    ASSERT_TRUE(app_.call("complete_onboarding").ok());
    // Completing onboarding first leaves the wizard closed. Letting the welcome finish keeps its
    // task from affecting what follows.
    ASSERT_TRUE(let_the_welcome_come());
    // Clearing the log makes the order and the count below see only the two show calls.
    app_.backend().oplog().clear();

    auto shown = app_.call("show_onboarding_window");
    ASSERT_TRUE(shown.ok()) << shown.error();
    // Showing the wizard again writes false back to the onboarding flag.
    EXPECT_EQ(stored_flag(), fw::Json(false));
    auto wizard = app_.backend().window("onboarding");
    ASSERT_TRUE(wizard);
    EXPECT_EQ(wizard->options.title, "Tavrin Setup");
    EXPECT_EQ(wizard->options.url.value, "onboarding.html");
    EXPECT_EQ(wizard->options.width, 800);
    EXPECT_EQ(wizard->options.height, 600);
    EXPECT_FALSE(wizard->options.resizable);
    EXPECT_TRUE(wizard->options.center);
    EXPECT_TRUE(wizard->visible);
    EXPECT_TRUE(wizard->focused);
    EXPECT_TRUE(app_.visible("main")) << "the main window is left alone";
    EXPECT_TRUE(log_.has(Level::Info, kTarget, "[ONBOARDING] Onboarding window created and shown"));
    // It keeps to the embedded pages like the declared window it replaces, and a link out is
    // the system browser's.
    for (const char* away : {"https://elsewhere.example/", "about:blank", "data:text/html,x", "file:///etc/hostname"})
        EXPECT_FALSE(app_.backend().navigate("onboarding", away)) << away;
    // Only the app's own scheme may load inside the wizard. Web, blank, data and file addresses
    // are all refused.
    EXPECT_TRUE(app_.backend().navigate("onboarding", "tavrin://localhost/index.html"));
    // A link out is handed to the open_externally callback, which must be set and accept a web
    // address.
    ASSERT_TRUE(wizard->options.open_externally);
    EXPECT_TRUE(wizard->options.open_externally("https://elsewhere.example/"));

    // Shown again while it exists: no second window.
    shown = app_.call("show_onboarding_window");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(in_order(oplog(), {"window.create onboarding", "window.show onboarding", "window.center onboarding",
                                   "window.focus onboarding"}));
    // Across both show calls the log holds one creation; the second call reuses the live window.
    std::size_t creations = 0;
    for (const auto& entry : oplog()) creations += entry == "window.create onboarding" ? 1 : 0;
    EXPECT_EQ(creations, 1U);
}

TEST_F(Onboarding, ShowingTheWizardIgnoresTheStoreButReportsAFailedCreation) {
    // Closing the declared wizard forces the command to create a new window.
    ASSERT_TRUE(app_.handle().get_window("onboarding")->close().ok());
    // The store save always fails, yet the command still succeeds once creation does. Creation
    // fails only once, so the second call gets through.
    app_.backend().faults().fail("store.save", "disk gone", fw::headless::FaultInjector::kAlways, "settings");
    app_.backend().faults().fail("window.create", "no display", 1, "onboarding");
    auto shown = app_.call("show_onboarding_window");
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "Failed to create onboarding window: no display");

    shown = app_.call("show_onboarding_window");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(app_.visible("onboarding"));
}

}  // namespace
}  // namespace tavrin::test
