// The tray menu as a model: composed from the settings store, the device list and sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/auth.hpp"
#include "settings_fixture.hpp"
#include "shell/tray_menu.hpp"

namespace {

using fw::Json;
using fw::MenuItem;
using fw::log::Level;
using tavrin::test::CapturedLog;
using tavrin::test::SettingsApp;
using tavrin::test::SettingsAppOptions;
using ::testing::ElementsAre;

// Target of the settings commands; update_tray_menu logs its success and its warning under it.
constexpr const char* kSettingsTarget = "tavrin_app_lib::commands::settings";

// One line per item: "id|text|kind|enabled|checked", submenu entries indented.
void describe(const fw::Menu& menu, std::vector<std::string>& out, const std::string& indent = "") {
    // Each item becomes "id|text|kind|on/off", with "|x" or "|-" added for check items, and
    // children follow indented two more spaces. A signed-out mode submenu gives
    // "recording_mode|Recording Mode|submenu|off" followed by "
    // recording_mode_toggle|Toggle|check|on|x".
    for (const auto& item : menu) {
        std::string kind;
        switch (item.kind) {
            case MenuItem::Kind::Normal: kind = "item"; break;
            case MenuItem::Kind::Check: kind = "check"; break;
            case MenuItem::Kind::Submenu: kind = "submenu"; break;
            case MenuItem::Kind::Separator: kind = "separator"; break;
        }
        // Separators have no id or text worth showing, so they print as "---" and are not
        // descended into.
        if (item.kind == MenuItem::Kind::Separator) {
            out.push_back(indent + "---");
            continue;
        }
        std::string line = indent + item.id + "|" + item.text + "|" + kind + "|" + (item.enabled ? "on" : "off");
        if (item.kind == MenuItem::Kind::Check) line += item.checked ? "|x" : "|-";
        out.push_back(line);
        describe(item.items, out, indent + "  ");
    }
}

std::vector<std::string> lines(const fw::Menu& menu) {
    std::vector<std::string> out;
    describe(menu, out);
    return out;
}

// The fixed items after the submenus, the same and enabled in every case, whatever the sign-in or
// devices.
const std::vector<std::string> kTail = {"---",
                                        "open_tavrin|Open Tavrin|item|on",
                                        "app_dashboard|App Dashboard|item|on",
                                        "check_updates|Check for Updates|item|on",
                                        "---",
                                        "quit|Quit Tavrin|item|on"};

// head is taken by value, so the caller's list is not changed.
std::vector<std::string> with_tail(std::vector<std::string> head) {
    head.insert(head.end(), kTail.begin(), kTail.end());
    return head;
}

struct MenuCase {
    std::string name;
    std::vector<std::string> devices;
    Json settings;  // the store's content; null for no file
    // Controls only whether the submenus are enabled; their entries stay enabled either way.
    bool signed_in;
    std::vector<std::string> expected;
};

TEST(TrayMenu, ComposesTheMenuFromStoreDevicesAndSignIn) {
    // With no devices there is no microphone submenu. A stored device missing from the list still
    // names the submenu but checks nothing. The mode text is compared exactly, so "Push_To_Talk"
    // checks neither mode, while ill-typed values fall back to Default and Toggle. Ids stay
    // unique: a second "Mic" becomes microphone_Mic_2, and a device called default becomes
    // microphone_default_1.
    const std::vector<MenuCase> cases = {
        {"no device, nothing stored, signed out",
         {},
         nullptr,
         false,
         with_tail({"recording_mode|Recording Mode|submenu|off", "  recording_mode_toggle|Toggle|check|on|x",
                    "  recording_mode_push_to_talk|Push-to-Talk|check|on|-"})},
        {"devices, default microphone, signed in",
         {"USB Mic", "Webcam"},
         Json::object({{"selected_microphone", nullptr}}),
         true,
         with_tail({"microphones|Microphone: Default|submenu|on", "  microphone_default|System Default|check|on|x",
                    "  microphone_USB Mic|USB Mic|check|on|-", "  microphone_Webcam|Webcam|check|on|-",
                    "recording_mode|Recording Mode|submenu|on", "  recording_mode_toggle|Toggle|check|on|x",
                    "  recording_mode_push_to_talk|Push-to-Talk|check|on|-"})},
        {"stored device and push-to-talk",
         {"USB Mic", "Webcam"},
         Json::object({{"selected_microphone", "Webcam"}, {"recording_mode", "push_to_talk"}}),
         true,
         with_tail({"microphones|Microphone: Webcam|submenu|on", "  microphone_default|System Default|check|on|-",
                    "  microphone_USB Mic|USB Mic|check|on|-", "  microphone_Webcam|Webcam|check|on|x",
                    "recording_mode|Recording Mode|submenu|on", "  recording_mode_toggle|Toggle|check|on|-",
                    "  recording_mode_push_to_talk|Push-to-Talk|check|on|x"})},
        {"stored device gone, other mode text, names compare exactly",
         {"usb mic"},
         Json::object({{"selected_microphone", "USB Mic"}, {"recording_mode", "Push_To_Talk"}}),
         false,
         with_tail({"microphones|Microphone: USB Mic|submenu|off", "  microphone_default|System Default|check|on|-",
                    "  microphone_usb mic|usb mic|check|on|-", "recording_mode|Recording Mode|submenu|off",
                    "  recording_mode_toggle|Toggle|check|on|-",
                    "  recording_mode_push_to_talk|Push-to-Talk|check|on|-"})},
        {"ill-typed keys",
         {"Mic", "Mic"},
         Json::object({{"selected_microphone", 3}, {"recording_mode", false}}),
         true,
         with_tail({"microphones|Microphone: Default|submenu|on", "  microphone_default|System Default|check|on|x",
                    "  microphone_Mic|Mic|check|on|-", "  microphone_Mic_2|Mic|check|on|-",
                    "recording_mode|Recording Mode|submenu|on", "  recording_mode_toggle|Toggle|check|on|x",
                    "  recording_mode_push_to_talk|Push-to-Talk|check|on|-"})},
        {"a device named default",
         {"default"},
         Json::object({{"selected_microphone", "default"}}),
         true,
         with_tail({"microphones|Microphone: default|submenu|on", "  microphone_default|System Default|check|on|-",
                    "  microphone_default_1|default|check|on|x", "recording_mode|Recording Mode|submenu|on",
                    "  recording_mode_toggle|Toggle|check|on|x",
                    "  recording_mode_push_to_talk|Push-to-Talk|check|on|-"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsAppOptions options;
        options.device_names(c.devices);
        // A null settings value means no file is written at all, rather than a file holding
        // "null".
        if (!c.settings.is_null()) options.file("settings.json", c.settings.dump());
        SettingsApp app(options);
        auto menu = tavrin::build_tray_menu(app.handle(), c.signed_in);
        ASSERT_TRUE(menu.ok()) << menu.error();
        EXPECT_EQ(lines(menu.value()), c.expected);
    }
}

TEST(TrayMenu, UnopenableStoreCountsAsNothingStored) {
    // "[broken" cannot be parsed, yet the menu is still built with System Default and Toggle
    // checked. Index 4 is toggle, after microphones, default, Mic and recording_mode.
    SettingsApp app(SettingsAppOptions().device_names({"Mic"}).file("settings.json", "[broken"));
    auto menu = tavrin::build_tray_menu(app.handle(), true);
    ASSERT_TRUE(menu.ok());
    const auto described = lines(menu.value());
    EXPECT_EQ(described.at(0), "microphones|Microphone: Default|submenu|on");
    EXPECT_EQ(described.at(1), "  microphone_default|System Default|check|on|x");
    EXPECT_EQ(described.at(4), "  recording_mode_toggle|Toggle|check|on|x");
}

TEST(TrayMenu, DeviceSourceThatFailsGivesNoMicrophoneSubmenu) {
    SettingsApp app;
    auto handle = app.handle();
    // Replaces the device-listing function on the managed InputDeviceNames state with one that
    // throws.
    handle.try_state<tavrin::InputDeviceNames>()->list = []() -> std::vector<std::string> {
        throw std::runtime_error("no audio host");
    };
    auto menu = tavrin::build_tray_menu(handle, true);
    ASSERT_TRUE(menu.ok());
    // The failure is swallowed: the menu is built and simply starts at recording_mode.
    EXPECT_EQ(menu.value().at(0).id, "recording_mode");
}

TEST(TrayMenu, UpdateSetsTheMenuFromTheCredentialsHeldNow) {
    CapturedLog log;
    SettingsApp app(SettingsAppOptions().device_names({"Mic"}));
    auto handle = app.handle();

    // The business id is not needed; the other three are.
    app.auth().replace_credentials({"t", "u", "d", std::nullopt});
    // The menu is rebuilt from whatever credentials are held when it is called, not from those at
    // startup.
    ASSERT_TRUE(tavrin::update_tray_menu(handle).ok());
    EXPECT_TRUE(app.tray_menu().at(0).enabled);
    EXPECT_TRUE(app.tray_menu().at(1).enabled);
    EXPECT_TRUE(log.has(Level::Info, kSettingsTarget, "Tray menu updated successfully"));

    app.auth().replace_credentials({"t", "u", std::nullopt, "b"});
    ASSERT_TRUE(tavrin::update_tray_menu(handle).ok());
    EXPECT_FALSE(app.tray_menu().at(0).enabled);
    EXPECT_FALSE(app.tray_menu().at(1).enabled);
    // Signed out, the quit item is still last and enabled.
    EXPECT_EQ(lines(app.tray_menu()).back(), "quit|Quit Tavrin|item|on");

    // One failure on the "main" icon's set_menu; the error comes back prefixed with "Failed to set
    // tray menu: ".
    app.backend().faults().fail("tray.set_menu", "facility down", 1, "main");
    auto failed = tavrin::update_tray_menu(handle);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to set tray menu: facility down");
}

TEST(TrayMenu, UpdateWithoutATrayIconWarnsAndSucceeds) {
    CapturedLog log;
    SettingsApp app(SettingsAppOptions().without_tray());
    auto handle = app.handle();
    ASSERT_TRUE(tavrin::update_tray_menu(handle).ok());
    EXPECT_TRUE(log.has(Level::Warn, kSettingsTarget, "Tray icon not found"));
    // Without an icon, no backend operation is attempted at all, and the call still reports
    // success.
    EXPECT_TRUE(app.oplog().empty());
}

}  // namespace
