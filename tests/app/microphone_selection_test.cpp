// The microphone choice: stored for later recordings, announced to the pages and the tray,
// and a recording on the old microphone ended without transcription.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/audio_device.hpp"
#include "commands/settings.hpp"

namespace tavrin::test {
namespace {

using fw::log::Level;
// The target under which the settings commands write their records.
constexpr const char* kSettings = "tavrin_app_lib::commands::settings";

// Calls the command straight from the test; nullopt clears the choice.
fw::Status set_device(RecordingApp& app, std::optional<std::string> name) {
    auto handle = app.handle();
    return commands::set_audio_device(handle, std::move(name));
}

// A failed read fails the test and gives none.
std::optional<std::string> stored_microphone(RecordingApp& app) {
    auto handle = app.handle();
    auto settings = commands::get_settings(handle);
    EXPECT_TRUE(settings.ok());
    return settings.ok() ? settings.value().selected_microphone : std::nullopt;
}

// What the file of the store "settings" holds for the key, none when it is missing or null.
std::optional<std::string> microphone_on_disk(RecordingApp& app) {
    // The path comes from the app's store registry, so it is the file the command saves to.
    const auto path = app.handle().stores().path_for("settings");
    if (!std::filesystem::exists(path)) return std::nullopt;
    const auto stored = fw::Json::parse(read_file(path));
    // A missing key and a non-string value, such as a stored null, both read as none.
    if (!stored.contains("selected_microphone") || !stored["selected_microphone"].is_string()) return std::nullopt;
    return stored["selected_microphone"].get<std::string>();
}

// Each case starts from a settings file naming another microphone, so a stored none shows the old
// value was cleared. The log writes the choice as Some("...") or None, and one
// audio-device-changed event carries a null payload.
TEST(SetAudioDevice, TheChoiceIsStoredAnnouncedAndShownInTheTray) {
    struct Case {
        std::optional<std::string> choice;
        const char* written;
    };
    const std::vector<Case> cases = {
        {"USB Mic", R"(Some("USB Mic"))"},
        {std::nullopt, "None"},
        // Any text is stored; quotes and backslashes are escaped in the log.
        {R"(Mic "2" \ left)", R"(Some("Mic \"2\" \\ left"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        RecordingAppOptions options;
        options.files.emplace_back("settings.json", R"({"selected_microphone": "Built-in Microphone"})");
        RecordingApp app(options);
        CapturedLog log;
        auto set = set_device(app, c.choice);
        ASSERT_TRUE(set.ok()) << set.error();

        EXPECT_EQ(stored_microphone(app), c.choice);
        EXPECT_EQ(microphone_on_disk(app), c.choice);
        EXPECT_EQ(app.events("audio-device-changed"), std::vector<fw::Json>{fw::Json(nullptr)});
        EXPECT_TRUE(app.backend().oplog().contains("tray.set_menu main"));
        EXPECT_TRUE(log.has(Level::Info, kSettings, std::string("Setting audio device to: ") + c.written));
        EXPECT_TRUE(log.has(Level::Info, kSettings, std::string("Audio device successfully set to: ") + c.written));
        // Nothing ran, so nothing was stopped and the flow was not touched.
        EXPECT_TRUE(app.announced_states().empty());
    }
}

// A missing or unknown name falls back to the default microphone when the next stream opens.
TEST(SetAudioDevice, TheNextRecordingUsesTheChoiceOrFallsBackToTheDefault) {
    struct Case {
        std::optional<std::string> choice;
        const char* opened;
    };
    const std::vector<Case> cases = {
        {"USB Mic", "USB Mic"},
        {std::nullopt, "Built-in Microphone"},
        {"Mic that was never there", "Built-in Microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opened);
        RecordingApp app;
        ASSERT_TRUE(set_device(app, c.choice).ok());
        app.start_streaming();
        EXPECT_EQ(app.capture().last_stream()->device, c.opened);
    }
}

// Two seconds into a three-second script, the change stops the recording: the flow goes to
// stopping, then idle, the capture closes, and nothing reaches transcription.
TEST(SetAudioDevice, ARunningRecordingIsEndedWithoutTranscription) {
    RecordingApp app;
    app.capture().set_script(seconds(speech(), 3));
    app.start_streaming();
    app.play_seconds(2);
    // Clears the earlier events, so only the states announced by the change are compared.
    app.clear_events();
    CapturedLog log;

    ASSERT_TRUE(set_device(app, "USB Mic").ok());
    EXPECT_EQ(app.announced_states(), (std::vector<std::string>{"stopping", "idle"}));
    EXPECT_FALSE(app.recorder_is_recording());
    EXPECT_TRUE(app.capture().wait_closed());
    EXPECT_TRUE(app.transcription.taken().empty());
    EXPECT_TRUE(log.has(Level::Info, kSettings, "Recording in progress, stopping it before changing microphone"));
    EXPECT_TRUE(log.has(Level::Info, kSettings, "Recording stopped: Recording stopped by user"));
    // Over for the user as after any stop: Escape is given back and the pill goes.
    EXPECT_FALSE(app.escape_registered());
    EXPECT_FALSE(app.visible("pill"));
    EXPECT_EQ(stored_microphone(app), "USB Mic");

    // The next start records again, on the new microphone.
    app.clear_events();
    app.start_streaming();
    EXPECT_EQ(app.capture().last_stream()->device, "USB Mic");
}

// A change that lands while another dictation step (here a start) holds the dictation lock waits
// for it; it then ends the recording that step left, so the flow never reads Recording without a
// capture.
TEST(SetAudioDevice, AChangeDuringADictationStepWaitsAndEndsTheRecordingItLeft) {
    RecordingApp app;
    app.capture().set_script(seconds(speech(), 5));
    app.start_streaming();
    app.play_seconds(1);
    // The lock taken by the test stands in for another dictation step in progress; holding it in
    // an optional lets reset release it midway.
    std::optional<dictation::Dictations::Lock> held_step(app.app_state().dictations->lock());

    // Runs on its own thread because the change blocks on the held lock.
    auto changed = std::async(std::launch::async, [&app] { return set_device(app, "USB Mic"); });
    // No result after 300ms shows the change waited; meanwhile the recording and the flow are
    // untouched.
    EXPECT_EQ(changed.wait_for(300ms), std::future_status::timeout) << "the change did not wait for the step";
    EXPECT_TRUE(app.recorder_is_recording());
    EXPECT_EQ(app.flow(), RecordingState::Recording);

    // Releasing the lock lets the change go on and end the recording the step left.
    held_step.reset();
    ASSERT_TRUE(changed.get().ok());
    EXPECT_FALSE(app.recorder_is_recording());
    EXPECT_EQ(app.flow(), RecordingState::Idle);
    EXPECT_FALSE(app.escape_registered());
    EXPECT_FALSE(app.visible("pill"));
    EXPECT_EQ(stored_microphone(app), "USB Mic");
}

// The encoder failure makes the stop fail, so the flow announces an error with the encoder's text
// and a Warn line is written. The command still succeeds, stores the choice and announces the
// change once.
TEST(SetAudioDevice, AFailedStopMovesTheFlowToErrorAndTheChoiceIsStillMade) {
    RecordingApp app;
    app.capture().set_script(seconds(speech(), 3));
    app.start_streaming();
    app.play_seconds(2);
    app.encoder.fail_with("lame_init failed");
    app.clear_events();
    CapturedLog log;

    ASSERT_TRUE(set_device(app, "USB Mic").ok());
    EXPECT_EQ(app.announced_states(), (std::vector<std::string>{"stopping", "error:lame_init failed"}));
    EXPECT_TRUE(log.has(Level::Warn, kSettings, "Failed to stop recording: lame_init failed"));
    EXPECT_FALSE(app.escape_registered());
    EXPECT_EQ(stored_microphone(app), "USB Mic");
    EXPECT_EQ(app.events("audio-device-changed").size(), 1u);
}

// After five seconds of this script the capture has ended by itself. The change then leaves the
// recording alone: no states, the flow stays Recording and Escape stays registered. The later stop
// still finds it, and one transcription is taken.
TEST(SetAudioDevice, ACaptureThatEndedByItselfWaitsForItsStop) {
    RecordingApp app;
    app.capture().set_script(then(seconds(speech(), 1), seconds(room_noise(), 4)));
    app.start_streaming();
    app.play_seconds(5);
    ASSERT_TRUE(app.capture_ended_by_itself());
    app.clear_events();

    ASSERT_TRUE(set_device(app, "USB Mic").ok());
    EXPECT_TRUE(app.announced_states().empty());
    EXPECT_EQ(app.flow(), RecordingState::Recording);
    EXPECT_TRUE(app.escape_registered());
    // Its stop still finds the recording.
    auto stopped = app.stop();
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(eventually([&] { return app.transcription.taken().size() == 1; }));
}

// Each case makes one step fail; the command returns that step's text and announces nothing. A
// failed read, lock or save leaves nothing on disk, while the tray failure comes after the save,
// so the choice is already stored.
TEST(SetAudioDevice, FailuresEndTheCommandWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(RecordingApp&)> arrange;
        std::string error;
        std::optional<std::string> stored_after;
    };
    const std::vector<Case> cases = {
        {"the settings cannot be read",
         [](RecordingApp& app) { app.backend().faults().fail("store.open", "store locked", 1, "settings"); },
         "store locked", std::nullopt},
        {"the recorder lock is poisoned", [](RecordingApp& app) { app.recorder().poison_for_test(); },
         "Failed to acquire recorder lock: poisoned lock: another task failed inside", std::nullopt},
        {"the settings cannot be saved",
         [](RecordingApp& app) { app.backend().faults().fail("store.save", "disk full", 1, "settings"); }, "disk full",
         std::nullopt},
        // The choice is already stored when the tray cannot show it.
        {"the tray cannot take the menu",
         [](RecordingApp& app) { app.backend().faults().fail("tray.set_menu", "tray gone", 1, "main"); },
         "Failed to set tray menu: tray gone", "USB Mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        c.arrange(app);
        auto set = set_device(app, "USB Mic");
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error(), c.error);
        EXPECT_TRUE(app.events("audio-device-changed").empty());
        EXPECT_EQ(microphone_on_disk(app), c.stored_after);
    }
}

// The page passes deviceName; a null and a missing key both clear the choice, and the reply is
// JSON null.
TEST(SetAudioDevice, ThePageCommandTakesANameOrNull) {
    struct Case {
        const char* args;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {R"({"deviceName": "USB Mic"})", "USB Mic"},
        {R"({"deviceName": null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RecordingAppOptions options;
        options.files.emplace_back("settings.json", R"({"selected_microphone": "Built-in Microphone"})");
        RecordingApp app(options);
        auto reply = app.call("set_audio_device", fw::Json::parse(c.args));
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_TRUE(reply.value().is_null());
        EXPECT_EQ(stored_microphone(app), c.stored);
    }
}

}  // namespace
}  // namespace tavrin::test
