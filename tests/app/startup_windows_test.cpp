// The tray icon and the pill, toast and main windows as the set-up step creates them, on the
// headless backend: their options, where the pill goes, which address "main" loads and where
// "main" may navigate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/build_config.hpp"
#include "shell/main_window_scripts.hpp"
#include "settings_fixture.hpp"
#include "shell/startup_windows.hpp"
#include "support/scoped_test_env.hpp"
#include "shell/tray_menu.hpp"
#include "utils/web_address.hpp"
#include "state/window_manager.hpp"

namespace tavrin {
namespace {

using fw::log::Level;
using test::CapturedLog;
using test::ScopedEnv;
using test::SettingsApp;
using test::SettingsAppOptions;

constexpr const char* kTarget = "tavrin_app_lib";

fw::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale) {
    return fw::Monitor{"TEST-1", fw::PhysicalPosition{0, 0}, fw::PhysicalSize{width, height}, scale};
}

// The parser's reason for refusing an address.
std::string parse_error(const std::string& text) {
    auto parsed = utils::web_address::parse_absolute_url(text);
    return parsed ? std::string("(parsed)") : parsed.error();
}

// The web application's default address as the URL parser writes it back.
std::string default_address() { return std::string(config::kWebAppUrl) + "/"; }

class StartupWindowsTest : public ::testing::Test {
protected:
    StartupWindowsTest() : app_(SettingsAppOptions{}.without_tray()) {}

    void give_window_manager() { app_.app_state().set_window_manager(WindowManager(app_.handle())); }

    fw::Status create_windows() {
        fw::Status result;
        app_.backend().run_on_main([&] {
            auto handle = app_.handle();
            result = create_startup_windows(handle);
        });
        return result;
    }

    fw::WindowOptions options_of(const std::string& label) {
        auto record = app_.backend().window(label);
        if (!record) throw std::runtime_error("no window " + label);
        return record->options;
    }

    ScopedEnv url_{"TAVRIN_URL", std::nullopt};
    CapturedLog log_;
    SettingsApp app_;
};

TEST_F(StartupWindowsTest, EachWindowIsCreatedHiddenWithItsOptions) {
    app_.backend().set_monitors({monitor(1920, 1080, 1.0)});
    give_window_manager();
    ASSERT_TRUE(create_windows().ok());

    EXPECT_EQ(app_.backend().window_labels(), (std::vector<std::string>{"dashboard", "pill", "toast", "main"}));

    struct Expected {
        std::string label;
        fw::WebviewUrl::Kind kind;
        std::string page;
        std::string title;
        double width, height;
        std::optional<fw::LogicalPosition> position;
        bool floating;  // the pill and the toast
    };
    const Expected windows[] = {
        {"pill", fw::WebviewUrl::Kind::App, "pill", "Recording", 120, 50, fw::LogicalPosition{900, 1010}, true},
        {"toast", fw::WebviewUrl::Kind::App, "toast", "Feedback", 400, 48, fw::LogicalPosition{760, 956}, true},
        {"main", fw::WebviewUrl::Kind::External, default_address(), "Tavrin", 1200, 800, std::nullopt, false},
    };
    for (const auto& expected : windows) {
        SCOPED_TRACE(expected.label);
        const fw::WindowOptions options = options_of(expected.label);
        EXPECT_EQ(options.url.kind, expected.kind);
        EXPECT_EQ(options.url.value, expected.page);
        EXPECT_EQ(options.title, expected.title);
        EXPECT_EQ(options.width, expected.width);
        EXPECT_EQ(options.height, expected.height);
        ASSERT_EQ(options.position.has_value(), expected.position.has_value());
        if (expected.position) {
            EXPECT_DOUBLE_EQ(options.position->x, expected.position->x);
            EXPECT_DOUBLE_EQ(options.position->y, expected.position->y);
        }
        EXPECT_FALSE(options.visible);
        EXPECT_EQ(options.resizable, !expected.floating);
        EXPECT_EQ(options.decorations, !expected.floating);
        EXPECT_EQ(options.transparent, expected.floating);
        EXPECT_EQ(options.always_on_top, expected.floating);
        EXPECT_EQ(options.skip_taskbar, expected.floating);
        // Shown later, the pill and the toast must not take the keyboard from the user's program.
        if (expected.floating) {
            EXPECT_FALSE(options.focused);
        }
        EXPECT_EQ(options.center, !expected.floating);
        // Every window has a gate: the floating ones stay on the embedded pages, main on its sites.
        EXPECT_TRUE(static_cast<bool>(options.on_navigation));
        EXPECT_TRUE(static_cast<bool>(options.open_externally));
        const auto record = app_.backend().window(expected.label);
        EXPECT_FALSE(record->visible);
        // Left at the framework's defaults.
        EXPECT_TRUE(options.minimizable);
        EXPECT_TRUE(options.maximizable);
        EXPECT_TRUE(options.closable);
        EXPECT_TRUE(options.shadow);
        EXPECT_FALSE(options.content_protected);
    }

    const auto pill = options_of("pill");
    const auto toast = options_of("toast");
    const auto main = options_of("main");
    EXPECT_EQ(pill.initialization_scripts, std::vector<std::string>{kContextMenuBlockerScript});
    EXPECT_EQ(toast.initialization_scripts, std::vector<std::string>{kContextMenuBlockerScript});
    EXPECT_EQ(main.initialization_scripts,
              std::vector<std::string>{navigation_handler_script() + "\n" + notification_bridge_script()});
    EXPECT_FALSE(pill.min_width.has_value());
    EXPECT_EQ(main.min_width, 800);
    EXPECT_EQ(main.min_height, 600);

    auto manager = app_.app_state().get_window_manager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->get_pill_window());
    EXPECT_EQ(manager->get_pill_window()->label(), "pill");
    ASSERT_TRUE(manager->get_main_window());
    EXPECT_EQ(manager->get_main_window()->label(), "main");

    EXPECT_EQ(log_.messages(kTarget), (std::vector<std::string>{
                                          "Calculated default pill position: (900, 1010) on 1920x1080 screen",
                                          "Created pill window and stored in WindowManager",
                                          "Toast window position: (760, 956) - above pill at (900, 1010)",
                                          "Created pill and toast windows",
                                          "TAVRIN_URL not set, using default",
                                          "Creating main Tavrin webview with URL: " + std::string(config::kWebAppUrl),
                                          "Created main Tavrin webview window",
                                          "Main window reference stored in WindowManager",
                                      }));
}

TEST_F(StartupWindowsTest, PillSitsCentredAboveTheBottomOfThePrimaryMonitor) {
    struct Case {
        std::vector<fw::Monitor> monitors;
        fw::LogicalPosition pill;
        fw::LogicalPosition toast;
    };
    const Case cases[] = {
        {{monitor(1920, 1080, 1.5)}, {580, 650}, {440, 596}},
        {{monitor(1920, 1080, 1.0)}, {900, 1010}, {760, 956}},
        // Fractions stay: 1366 / 1.25 = 1092.8 logical pixels.
        {{monitor(1366, 768, 1.25)}, {486.4, 544.4}, {346.4, 490.4}},
        // The first monitor is the primary one.
        {{monitor(2560, 1440, 2.0), monitor(1920, 1080, 1.0)}, {580, 650}, {440, 596}},
        {{}, {660, 830}, {520, 776}},
    };
    for (const auto& c : cases) {
        SettingsApp app(SettingsAppOptions{}.without_tray());
        app.backend().set_monitors(c.monitors);
        const auto pill = default_pill_position(app.handle());
        EXPECT_DOUBLE_EQ(pill.x, c.pill.x);
        EXPECT_DOUBLE_EQ(pill.y, c.pill.y);

        fw::Status created;
        app.backend().run_on_main([&] {
            auto handle = app.handle();
            created = create_startup_windows(handle);
        });
        ASSERT_TRUE(created.ok());
        const auto toast = app.backend().window("toast")->options.position;
        ASSERT_TRUE(toast);
        EXPECT_NEAR(toast->x, c.toast.x, 1e-9);
        EXPECT_NEAR(toast->y, c.toast.y, 1e-9);
    }
    EXPECT_TRUE(log_.has(Level::Warn, kTarget, "Could not get monitor info, using fallback position"));
    EXPECT_TRUE(log_.has(Level::Info, kTarget, "Calculated default pill position: (580, 650) on 1280x720 screen"));
    EXPECT_TRUE(log_.has(Level::Info, kTarget, "Toast window position: (520, 776) - above pill at (660, 830)"));
}

TEST_F(StartupWindowsTest, MainLoadsTavrinUrlWhenItIsAnAbsoluteUrlAndTheDefaultOtherwise) {
    const std::string staging = std::string("https://") + config::kStagingDomain + "/workspace?x=1";
    struct Case {
        std::string name;
        std::optional<std::string> value;
        std::string loaded;
        std::vector<std::pair<Level, std::string>> lines;
    };
    const std::string default_line = "TAVRIN_URL not set, using default";
    const std::vector<Case> cases = {
        {"unset",
         std::nullopt,
         default_address(),
         {{Level::Warn, default_line},
          {Level::Info, "Creating main Tavrin webview with URL: " + std::string(config::kWebAppUrl)}}},
        {"on a Tavrin domain", staging, staging, {{Level::Info, "Creating main Tavrin webview with URL: " + staging}}},
        {"a bare word",
         "tavrin",
         default_address(),
         {{Level::Info, "Creating main Tavrin webview with URL: tavrin"},
          {Level::Error, "Invalid TAVRIN_URL 'tavrin': " + parse_error("tavrin") + ". Using default."}}},
        {"empty",
         "",
         default_address(),
         {{Level::Info, "Creating main Tavrin webview with URL: "},
          {Level::Error, "Invalid TAVRIN_URL '': " + parse_error("") + ". Using default."}}},
        {"not UTF-8", std::string("https://app.tavrin.ai/\xff"), default_address(), {{Level::Warn, default_line}}},
        // Parsed fine, but the navigation gate keeps a foreign first page out.
        {"foreign",
         "https://example.com/",
         "about:blank",
         {{Level::Info, "Creating main Tavrin webview with URL: https://example.com/"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv url("TAVRIN_URL", c.value);
        SettingsApp app(SettingsAppOptions{}.without_tray());
        log_.clear();
        fw::Status created;
        app.backend().run_on_main([&] {
            auto handle = app.handle();
            created = create_startup_windows(handle);
        });
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_EQ(app.backend().page("main")->url(), c.loaded);
        for (const auto& [level, line] : c.lines) EXPECT_TRUE(log_.has(level, kTarget, line)) << line;
        if (c.value && c.name != "not UTF-8") {
            EXPECT_FALSE(log_.has(Level::Warn, kTarget, default_line));
        }
    }
}

TEST_F(StartupWindowsTest, MainNavigatesOnlyToTheWebApplicationsHosts) {
    ASSERT_TRUE(create_windows().ok());
    const std::string prod = config::kProductionDomain;
    const std::string staging = config::kStagingDomain;
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://" + prod + "/", true},
        {"https://app." + prod + "/dashboard?tab=1#top", true},
        // https only: other schemes on an allowed host stay out.
        {"http://" + prod + ":8443/x", false},
        {"http://app." + prod + "/", false},
        {"ftp://app." + prod + "/", false},
        {"ws://app." + prod + "/", false},
        {"wss://app." + prod + "/", false},
        {"tavrin://app." + prod + "/", false},
        {"https://app." + prod + ":8443/x", true},
        {"https://DEEP.Sub." + staging + "/", true},
        {"https://user:secret@app." + prod + "/", true},
        {"https://evil-" + prod + "/", false},
        {"https://" + prod + ".evil.com/", false},
        {"https://" + prod + "./", false},
        {"https://" + prod + "@evil.com/", false},
        {"https://app." + prod + ":443@evil.com/", false},
        {"https://evil.com\\@" + prod + "/", false},
        {"https://evil.com#@" + prod + "/", false},
        {"https://evil.com?@" + prod + "/", false},
        {"https://evil.com/" + prod, false},
        {"about:blank", false},
        {"data:text/html,<p>" + prod + "</p>", false},
        {"blob:https://" + prod + "/1234", false},
        {"file:///" + prod, false},
        {"http://127.0.0.1/", false},
        {"http://localhost/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_.backend().navigate("main", c.url), c.allowed) << c.url;
    }
}

TEST_F(StartupWindowsTest, WithoutAWindowManagerTheWindowsStillExist) {
    ASSERT_TRUE(create_windows().ok());
    EXPECT_TRUE(app_.backend().window("pill"));
    EXPECT_TRUE(app_.backend().window("main"));
    EXPECT_TRUE(log_.has(Level::Warn, kTarget, "Could not store pill window reference - WindowManager not available"));
    EXPECT_FALSE(log_.has(Level::Debug, kTarget, "Main window reference stored in WindowManager"));
}

TEST_F(StartupWindowsTest, AWindowThatCannotBeCreatedEndsTheStepAndKeepsTheEarlierOnes) {
    for (const std::string label : {"pill", "toast", "main"}) {
        SCOPED_TRACE(label);
        SettingsApp app(SettingsAppOptions{}.without_tray());
        app.backend().faults().fail("window.create", "no display for " + label, fw::headless::FaultInjector::kAlways, label);
        fw::Status created;
        app.backend().run_on_main([&] {
            auto handle = app.handle();
            created = create_startup_windows(handle);
        });
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error(), "no display for " + label);
        const auto labels = app.backend().window_labels();
        const std::vector<std::string> all = {"pill", "toast", "main"};
        bool before = true;
        for (const auto& other : all) {
            if (other == label) before = false;
            const bool exists = std::find(labels.begin(), labels.end(), other) != labels.end();
            EXPECT_EQ(exists, before) << other;
        }
    }
}

TEST_F(StartupWindowsTest, TrayIconCarriesTheDecodedImageTheMenuAndTheHandlers) {
    const fw::Menu menu = {fw::MenuItem::normal("open_tavrin", "Open Tavrin"), fw::MenuItem::separator(),
                           fw::MenuItem::normal("quit", "Quit Tavrin")};
    fw::Status created;
    app_.backend().run_on_main([&] {
        auto handle = app_.handle();
        created = create_tray_icon(handle, menu);
    });
    ASSERT_TRUE(created.ok()) << created.error();
    auto icon = app_.backend().tray_icon(kMainTrayId);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->tooltip, "Tavrin");
    EXPECT_EQ(icon->menu, menu);
    EXPECT_TRUE(icon->icon_as_template);
    ASSERT_EQ(icon->icon.width, 300u);
    ASSERT_EQ(icon->icon.height, 300u);
    ASSERT_EQ(icon->icon.rgba.size(), 300u * 300u * 4u);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = (std::size_t{y} * 300 + x) * 4;
        return std::vector<std::uint8_t>(icon->icon.rgba.begin() + at, icon->icon.rgba.begin() + at + 4);
    };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the corners are transparent";
    EXPECT_EQ(pixel(150, 120), (std::vector<std::uint8_t>{255, 255, 255, 255})) << "the microphone is white";
    EXPECT_EQ(pixel(40, 150)[3], 255) << "the disc is opaque";

    // The handlers came with the icon: the menu's quit ends the loop.
    app_.backend().click_tray_item(kMainTrayId, "quit");
    EXPECT_TRUE(log_.has(Level::Info, kTarget, R"(Tray menu event: MenuId("quit"))"));
}

TEST_F(StartupWindowsTest, ATrayIconTheDesktopRefusesEndsTheStepWithItsError) {
    app_.backend().faults().fail("tray.create", "no status notifier host");
    fw::Status created;
    app_.backend().run_on_main([&] {
        auto handle = app_.handle();
        created = create_tray_icon(handle, {});
    });
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "no status notifier host");
    EXPECT_FALSE(app_.backend().tray_icon(kMainTrayId));
}

}  // namespace
}  // namespace tavrin
