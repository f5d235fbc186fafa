// The microphone queries of the pages, asked of the application's capture library.
#include "commands/audio_devices.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_provider.hpp"
#include "support/scripted_capture.hpp"
#include "state_fixture.hpp"

namespace tavrin::commands {
namespace {

using audio::ScriptedDevice;

// DevicesApp builds a state app and registers an AudioCaptureProvider around the scripted capture,
// so the commands reach the scripted devices through the app handle. Members are initialised in
// declaration order, `app` then `capture`, and the constructor body runs only after both exist, so
// `capture` is already set when it is handed to `manage`.
struct DevicesApp {
    DevicesApp() { app.handle().manage(std::make_shared<audio::AudioCaptureProvider>(capture)); }
    fw::AppHandle handle() { return app.handle(); }

    test::StateApp app{{}};
    // The scripted capture gets a VirtualClock of its own, so each DevicesApp is independent.
    std::shared_ptr<audio::ScriptedCapture> capture =
        std::make_shared<audio::ScriptedCapture>(std::make_shared<fw::VirtualClock>());
};

// Builds a scripted device whose name query fails. The cases use it to show that such a device is
// left out of the list, and that a default device with no readable name makes the current-device
// query fail.
ScriptedDevice unreadable(std::string name) {
    ScriptedDevice device{std::move(name)};
    device.name_fails = true;
    return device;
}

TEST(AudioDeviceCommands, ListTheReadableNamesInLibraryOrderAndNameTheDefault) {
    struct Case {
        const char* name;
        std::vector<ScriptedDevice> devices;
        // An index into `devices` that counts unreadable entries too; none means the library
        // reports no default.
        std::optional<std::size_t> default_index;
        std::optional<std::string> enumeration_error;
        fw::Json list;
        std::optional<std::string> current;  // none: "No default input device found"
    };
    // In the first case "Gone" is dropped and both "USB Mic" entries stay in library order.
    // Default index 2 is "Built-in", the third scripted entry. The last case shows that a failed
    // enumeration empties only the list, while the default query still answers "USB Mic".
    const std::vector<Case> cases = {
        {"duplicates kept, unreadable left out, not sorted",
         {ScriptedDevice{"USB Mic"}, unreadable("Gone"), ScriptedDevice{"Built-in"}, ScriptedDevice{"USB Mic"}},
         2,
         std::nullopt,
         fw::Json::array({"USB Mic", "Built-in", "USB Mic"}),
         "Built-in"},
        {"no input device at all", {}, std::nullopt, std::nullopt, fw::Json::array(), std::nullopt},
        {"default whose name cannot be read",
         {unreadable("Gone"), ScriptedDevice{"USB Mic"}},
         0,
         std::nullopt,
         fw::Json::array({"USB Mic"}),
         std::nullopt},
        {"failed enumeration answers an empty list",
         {ScriptedDevice{"USB Mic"}},
         0,
         "ALSA lib: no cards",
         fw::Json::array(),
         "USB Mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app for each case, so no scripted devices or injected failure carry over from
        // the previous case.
        DevicesApp app;
        app.capture->set_devices(c.devices, c.default_index);
        if (c.enumeration_error) app.capture->fail_enumeration(*c.enumeration_error);
        auto handle = app.handle();

        auto list = get_audio_devices(handle);
        // Even a failed enumeration returns success, with an empty list.
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(list.value(), c.list);

        auto current = get_current_audio_device(handle);
        if (c.current) {
            ASSERT_TRUE(current.ok()) << current.error();
            EXPECT_EQ(current.value(), fw::Json(*c.current));
        } else {
            ASSERT_FALSE(current.ok());
            EXPECT_EQ(current.error(), "No default input device found");
        }
    }
}

// Replacing the script between calls changes the answers, so neither command keeps a result from
// an earlier call.
TEST(AudioDeviceCommands, AskTheLibraryAtEveryCall) {
    DevicesApp app;
    auto handle = app.handle();
    app.capture->set_devices({ScriptedDevice{"Built-in"}}, 0);
    EXPECT_EQ(get_audio_devices(handle).value(), fw::Json::array({"Built-in"}));
    app.capture->set_devices({ScriptedDevice{"Built-in"}, ScriptedDevice{"Headset"}}, 1);
    EXPECT_EQ(get_audio_devices(handle).value(), fw::Json::array({"Built-in", "Headset"}));
    // Default index 1 in the new script picks "Headset".
    EXPECT_EQ(get_current_audio_device(handle).value(), fw::Json("Headset"));
}

}  // namespace
}  // namespace tavrin::commands
