// Microphones that come and go, on a scripted library that lists the devices of its last start,
// pays for a restart and is deaf for a while in the first stream after one: a recording starts
// at once whatever the list did, the list is read afresh only once nothing records, and the
// tray and the pages then show the new devices without the next recording losing its opening.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/audio_devices.hpp"
#include "framework/log.hpp"

namespace tavrin::test {
namespace {

using audio::ScriptedDevice;
using fw::log::Level;

constexpr auto kRestartCost = 500ms;
constexpr auto kFirstStreamDeaf = 1500ms;
const std::vector<std::string> kListedAtStart = {"Built-in Microphone", "USB Mic"};

// Moves virtual time on until the library has restarted and warmed up as it was asked to.
bool settle(RecordingApp& app) {
    for (int step = 0; step < 200; ++step) {
        if (app.capture().wait_devices_settled(10ms)) return true;
        app.clock().advance(100ms);
    }
    return false;
}

std::vector<std::string> listed_by_pages(RecordingApp& app) {
    auto listed = app.call("get_audio_devices");
    EXPECT_TRUE(listed.ok()) << listed.error();
    return listed.ok() ? listed.value().get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::vector<std::string> tray_microphones(RecordingApp& app) {
    app.backend().drain();
    std::vector<std::string> ids;
    auto icon = app.backend().tray_icon(kMainTrayId);
    if (!icon) return ids;
    for (const auto& item : icon->menu) {
        if (item.id != "microphones") continue;
        for (const auto& entry : item.items) ids.push_back(entry.id);
    }
    return ids;
}

// Three seconds of speech, spoken from the moment the recording is asked for; every block must
// be heard.
void dictate(RecordingApp& app) {
    app.capture().set_script(seconds(speech(), 3));
    app.capture().speak_from_now();
    app.start_streaming();
    app.play_seconds(3);
    EXPECT_EQ(app.capture().missed(), 0u) << "speech was lost at the start of the recording";
    auto stopped = app.stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    app.force_flow(RecordingState::Idle);
}

TEST(InputDeviceList, AStoredMicrophoneThatIsAbsentFallsBackAtOnceAndTheListIsReadAfterTheRecording) {
    RecordingAppOptions options;
    options.files.emplace_back("settings.json", R"({"selected_microphone": "USB Headset"})");
    RecordingApp app(options);
    auto& capture = app.capture();
    capture.set_restart_cost(kRestartCost, kFirstStreamDeaf);
    // Plugged in after the library's start: the system has it, the library's list not yet.
    capture.change_system_devices(
        {ScriptedDevice{"Built-in Microphone"}, ScriptedDevice{"USB Mic"}, ScriptedDevice{"USB Headset"}}, 0);

    CapturedLog log;
    ASSERT_NO_FATAL_FAILURE(dictate(app));
    EXPECT_EQ(capture.last_stream()->device, "Built-in Microphone");
    EXPECT_TRUE(log.has(Level::Warn, audio::kRecorderTarget,
                        "Specified device 'USB Headset' not found, falling back to default"));
    EXPECT_EQ(capture.restarts(), 0u) << "the library was restarted on the way to the recording";

    // Once the recording has let go, the list is read afresh.
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(capture.restarts(), 1u);
    EXPECT_EQ(listed_by_pages(app), (std::vector<std::string>{"Built-in Microphone", "USB Mic", "USB Headset"}));

    // The next recording finds the headset, and the restart's deaf first stream was not its.
    ASSERT_NO_FATAL_FAILURE(dictate(app));
    EXPECT_EQ(capture.last_stream()->device, "USB Headset");
}

// A stored name is outside text: every recording start logs it cut to a kilobyte, on one line.
TEST(InputDeviceList, AStoredMicrophoneNameReachesTheLogCut) {
    struct Case {
        const char* name;
        std::string stored;  // as JSON text
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"five megabytes", "USB " + std::string(5'000'000, 'M'), "USB " + std::string(1024 - 4, 'M')},
        {"a line break", "USB\\nHeadset", "USB\\nHeadset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAppOptions options;
        options.files.emplace_back("settings.json", "{\"selected_microphone\": \"" + c.stored + "\"}");
        RecordingApp app(options);
        CapturedLog log;
        for (int recording = 0; recording < 2; ++recording) ASSERT_NO_FATAL_FAILURE(dictate(app));

        EXPECT_EQ(app.capture().last_stream()->device, "Built-in Microphone");
        const auto audio_lines = log.messages("tavrin_app_lib::commands::audio", Level::Info);
        EXPECT_EQ(std::count(audio_lines.begin(), audio_lines.end(), "Using selected microphone: " + c.shown), 2);
        EXPECT_TRUE(log.has(Level::Warn, audio::kRecorderTarget,
                            "Specified device '" + c.shown + "' not found, falling back to default"));
        for (const auto& record : log.records()) EXPECT_LT(record.message.size(), 2048u) << record.target;
    }
}

TEST(InputDeviceList, ADeviceChangeWaitsForTheRecordingThenReachesTheTrayAndThePages) {
    struct Case {
        const char* name;
        std::vector<ScriptedDevice> system;
        std::vector<std::string> listed_after;
    };
    const std::vector<Case> cases = {
        {"plugged in",
         {ScriptedDevice{"Built-in Microphone"}, ScriptedDevice{"USB Mic"}, ScriptedDevice{"USB Headset"}},
         {"Built-in Microphone", "USB Mic", "USB Headset"}},
        {"unplugged", {ScriptedDevice{"Built-in Microphone"}}, {"Built-in Microphone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        auto& capture = app.capture();
        app.handle().try_state<InputDeviceNames>()->list = [&capture] {
            return commands::input_device_names_of(capture);
        };
        commands::follow_input_devices(app.handle());
        capture.set_restart_cost(kRestartCost, kFirstStreamDeaf);
        capture.change_system_devices(c.system, 0);

        // The pages asking right before a recording restart nothing: they get the list as it is.
        EXPECT_EQ(listed_by_pages(app), kListedAtStart);
        capture.set_script(seconds(speech(), 3));
        capture.speak_from_now();
        app.start_streaming();
        // The library's watch sees the change while the recording runs.
        capture.announce_device_change();
        app.play_seconds(1);
        EXPECT_EQ(listed_by_pages(app), kListedAtStart);
        app.play_seconds(2);
        EXPECT_EQ(capture.restarts(), 0u) << "the library was restarted under the recording";
        EXPECT_EQ(capture.missed(), 0u);
        ASSERT_TRUE(app.stop().ok());
        app.force_flow(RecordingState::Idle);

        ASSERT_TRUE(settle(app));
        EXPECT_EQ(capture.restarts(), 1u);
        EXPECT_EQ(listed_by_pages(app), c.listed_after);
        std::vector<std::string> expected_items = {"microphone_default"};
        for (const auto& name : c.listed_after) expected_items.push_back("microphone_" + name);
        EXPECT_TRUE(eventually([&] { return tray_microphones(app) == expected_items; }))
            << "the tray menu does not show the devices as they are now";

        ASSERT_NO_FATAL_FAILURE(dictate(app));
    }
}

TEST(InputDeviceList, NothingIsRestartedWhenTheDevicesAreAsListed) {
    RecordingAppOptions options;
    options.files.emplace_back("settings.json", R"({"selected_microphone": "Ghost"})");
    RecordingApp app(options);
    auto& capture = app.capture();
    capture.set_restart_cost(kRestartCost, kFirstStreamDeaf);
    ASSERT_NO_FATAL_FAILURE(dictate(app));
    capture.announce_device_change();
    ASSERT_TRUE(settle(app));
    EXPECT_EQ(capture.restarts(), 0u);
    ASSERT_NO_FATAL_FAILURE(dictate(app));
}

}  // namespace
}  // namespace tavrin::test
