// The start of a recording on the headless backend with a scripted capture and virtual time:
// the credential gate, the flow states it passes, the options cache, the microphone choice,
// Escape as the cancel key, and the failures of the recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/reset.hpp"
#include "commands/settings.hpp"

namespace tavrin::test {
namespace {

using fw::log::Level;
// Log target of the audio commands.
constexpr const char* kAudio = "tavrin_app_lib::commands::audio";
// Log target of the structured recording logger, the emoji-prefixed lines.
constexpr const char* kLogger = "tavrin_app_lib::utils::logger";

TEST(StartRecording, WithoutCompleteCredentialsItAsksForAccessAndLeavesTheFlow) {
    struct Case {
        const char* name;
        commands::AuthTokens tokens;
        RecordingState flow;
        bool refused;
    };
    // Only a missing access token, user id or business domain refuses the start. A missing
    // business id or an empty access token still lets it begin.
    const std::vector<Case> cases = {
        {"nothing stored", {}, RecordingState::Idle, true},
        {"no access token", {std::nullopt, "u", "d", "b"}, RecordingState::Idle, true},
        {"no user id", {"t", std::nullopt, "d", "b"}, RecordingState::Idle, true},
        {"no business domain", {"t", "u", std::nullopt, "b"}, RecordingState::Idle, true},
        // The credential failure comes before the state test.
        {"nothing stored while recording", {}, RecordingState::Recording, true},
        {"no business id", {"t", "u", "d", std::nullopt}, RecordingState::Idle, false},
        {"an empty access token", {"", "u", "d", "b"}, RecordingState::Idle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        CapturedLog log;
        app.auth().replace_credentials(c.tokens);
        // Sets the flow directly. The "while recording" row fails with the credential error, not
        // the state error, which shows that the credential check runs first.
        app.force_flow(c.flow);

        auto started = app.start();
        if (!c.refused) {
            EXPECT_TRUE(started.ok()) << started.error();
            EXPECT_EQ(app.flow(), RecordingState::Recording);
            EXPECT_TRUE(app.events("ai-access-required").empty());
            continue;
        }
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), "Invalid credentials to use desktop app");
        // A refusal leaves the flow where it was and announces no state.
        EXPECT_EQ(app.flow(), c.flow);
        EXPECT_TRUE(app.announced_states().empty());
        ASSERT_EQ(app.backend().notifications_shown().size(), 1u);
        EXPECT_EQ(app.backend().notifications_shown()[0].title, "Invalid Credentials");
        EXPECT_EQ(app.backend().notifications_shown()[0].body, "Invalid Credentials to use voice features");
        // The refusal brings the dashboard forward and tells it through ai-access-required, with
        // the same text as the notification body.
        EXPECT_TRUE(app.visible("dashboard"));
        EXPECT_TRUE(app.focused("dashboard"));
        EXPECT_EQ(app.events("ai-access-required"),
                  std::vector<fw::Json>{fw::Json("Invalid Credentials to use voice features")});
        // No capture stream is built.
        EXPECT_EQ(app.capture().streams_built(), 0u);
        EXPECT_TRUE(log.has(Level::Warn, kAudio, "Voice features blocked - invalid credentials for desktop app"));
        EXPECT_TRUE(log.has(Level::Error, kLogger, "❌ RECORDING_START FAILED: Invalid credentials to use desktop app"));
    }
}

TEST(StartRecording, AStartMovesTheFlowToRecordingShowsThePillAndTakesEscape) {
    RecordingApp app;
    CapturedLog log;
    // Left over from an earlier dictation: all of it is cleared by a start.
    app.app_state().dictations->raise_cancel();
    app.decider().escape().note_first();
    auto old_timeout = app.handle().spawn(
        "esc_timeout", [&app] { fw::this_task::sleep(app.handle().runtime(), std::chrono::hours(1)); });
    (void)app.decider().escape().keep_timeout(old_timeout);

    auto started = app.start();
    ASSERT_TRUE(started.ok()) << started.error();

    EXPECT_EQ(app.flow(), RecordingState::Recording);
    EXPECT_EQ(app.announced_states(), (std::vector<std::string>{"starting", "recording"}));
    EXPECT_TRUE(app.visible("pill"));
    EXPECT_EQ(app.events("recording-started"), std::vector<fw::Json>{fw::Json(nullptr)});
    auto manager = app.app_state().get_window_manager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->get_pill_window().has_value());
    EXPECT_TRUE(app.escape_registered());
    EXPECT_FALSE(app.app_state().dictations->cancel_raised());
    EXPECT_FALSE(app.decider().escape().first_seen());
    // join() returns and is_aborted() is true, so the start aborted the old timeout task instead
    // of letting it run out.
    EXPECT_TRUE(old_timeout.join());
    EXPECT_TRUE(old_timeout.is_aborted());
    EXPECT_FALSE(app.decider().escape().kept_timeout().has_value());
    // Waits until the capture is streaming, then checks which device it opened.
    ASSERT_TRUE(app.capture().wait_streaming());
    EXPECT_EQ(app.capture().last_stream()->device, "Built-in Microphone");
    // The pill hears that the recording runs only once the flow says so.
    EXPECT_TRUE(in_order(app.event_names(), {"recording-state-changed", "recording-started"}));
    EXPECT_EQ(app.event_names().back(), "recording-started");
    EXPECT_TRUE(app.backend().notifications_shown().empty());

    // Checks only that these lines appear in this order; other lines may come between them.
    EXPECT_TRUE(in_order(log.messages(kAudio),
                         {"Using default microphone", "🎙️ Audio device available: Built-in Microphone",
                          "✅ Recording started successfully (in-memory)", "Attempting to register ESC shortcut: Escape",
                          "Successfully registered global ESC key for recording cancellation"}));
    EXPECT_TRUE(
        in_order(log.messages(kLogger),
                 {"🚀 RECORDING_START STARTING", "🔄 STATE [RECORDING]: idle → starting (✅ VALID)",
                  "🚀 AUDIO_DEVICE_CHECK STARTING", "🎮 MICROPHONE | device_name=Built-in Microphone, status=available",
                  "🚀 RECORDING_START_INMEMORY STARTING"}));
    // The completion line ends with a duration that varies, so only its prefix is matched.
    bool completed = false;
    for (const auto& message : log.messages(kLogger))
        completed |= message.starts_with("✅ RECORDING_START COMPLETE in ");
    EXPECT_TRUE(completed);
}

TEST(StartRecording, TheFlowStateDecidesWhetherAStartMayBegin) {
    struct Case {
        RecordingState from;
        std::vector<std::string> announced;
        bool starts;
    };
    // Idle, Error and Starting may start. Error first announces idle:recover. Any other state
    // refuses and announces just its own name.
    const std::vector<Case> cases = {
        {RecordingState::Idle, {"starting", "recording"}, true},
        {RecordingState::Error, {"idle:recover", "starting", "recording"}, true},
        // Same-state change: allowed.
        {RecordingState::Starting, {"starting", "recording"}, true},
        {RecordingState::Recording, {"recording"}, false},
        {RecordingState::Stopping, {"stopping"}, false},
        {RecordingState::Transcribing, {"transcribing"}, false},
        {RecordingState::ExecutingAction, {"executingAction"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(log_name(c.from));
        RecordingApp app;
        app.force_flow(c.from);
        auto started = app.start();
        EXPECT_EQ(started.ok(), c.starts);
        EXPECT_EQ(app.announced_states(), c.announced);
        if (c.starts) continue;
        // A state refusal shows no notification and no toast, and builds no stream.
        EXPECT_EQ(started.error(), "Cannot start recording in current state");
        EXPECT_EQ(app.flow(), c.from);
        EXPECT_TRUE(app.backend().notifications_shown().empty());
        EXPECT_FALSE(app.visible("toast"));
        EXPECT_EQ(app.capture().streams_built(), 0u);
    }
}

TEST(StartRecording, ASecondStartWhileTheCaptureRunsIsRefusedAtStarting) {
    RecordingApp app;
    // The first recording is streaming, and the flow is then forced back to Idle.
    app.start_streaming();
    // A start that got past the state test, as a second start does while the first is Starting.
    app.force_flow(RecordingState::Idle);
    auto second = app.start();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Already recording");
    // The recorder's refusal leaves the flow at Starting. One stream is built, and the first
    // recording keeps running.
    EXPECT_EQ(app.flow(), RecordingState::Starting);
    EXPECT_EQ(app.capture().streams_built(), 1u);
    EXPECT_TRUE(app.recorder_is_recording());
}

TEST(StartRecording, RecordingOptionsAreReadAgainOnlyOnceTheyAreThreeHundredSecondsOld) {
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        bool settings_saved_meanwhile;
        bool reads_again;
    };
    // The options stay cached for under 300 s. At 299.9 s they are reused; at 300 s they are read
    // again. A settings save drops the entry, so it is read again even at 10 s.
    const std::vector<Case> cases = {
        {"just made", 0ms, false, false},
        {"299.9 s old", 299'900ms, false, false},
        {"300 s old", 300'000ms, false, true},
        {"cleared by a settings save", 10'000ms, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        CapturedLog log;
        // A first start and cancel fill the options cache.
        app.start_streaming();
        ASSERT_TRUE(app.cancel().ok());
        if (c.settings_saved_meanwhile) {
            auto handle = app.handle();
            ASSERT_TRUE(commands::save_settings(handle, commands::Settings{}).ok());
        }
        app.clock().advance(c.age);

        // One failed open of the settings store: it reaches the options when they are read
        // again, and the microphone choice otherwise.
        app.backend().faults().fail("store.open", "disk gone", 1, "settings");
        auto started = app.start();
        if (c.reads_again) {
            ASSERT_FALSE(started.ok());
            // The failed options read stops the start at Starting. No second stream is built.
            EXPECT_EQ(started.error(), "Configuration error: disk gone");
            EXPECT_TRUE(log.has(Level::Error, kAudio, "Failed to load recording config: disk gone"));
            EXPECT_EQ(app.flow(), RecordingState::Starting);
            EXPECT_EQ(app.capture().streams_built(), 1u);
        } else {
            ASSERT_TRUE(started.ok()) << started.error();
            EXPECT_TRUE(log.has(Level::Warn, kAudio,
                                "Failed to get settings for microphone selection: disk gone. Using default."));
            // The microphone lookup falls back to the default, and a second stream appears.
            EXPECT_TRUE(eventually([&] { return app.capture().streams_built() == 2; }));
        }
        // The stale message is logged only when the entry ages out, not when a save removed it.
        EXPECT_EQ(log.any_contains("Recording config cache is stale, will reload"),
                  c.reads_again && !c.settings_saved_meanwhile);
    }
}

TEST(StartRecording, AReadOfTheOptionsMakesAFreshEntry) {
    RecordingApp app;
    ASSERT_TRUE(app.start().ok());
    ASSERT_TRUE(app.cancel().ok());
    app.clock().advance(300s);
    const auto reread_at = app.clock().now();
    ASSERT_TRUE(app.start().ok());
    auto created = app.app_state().recording_config_cache->read([](const auto& entry) { return entry->created_at; });
    // Reading the options again stores a new entry stamped with the current time, not the old
    // one's time.
    EXPECT_EQ(created, reread_at);
}

TEST(StartRecording, TheStoredMicrophoneIsUsedAndAMissingOneFallsBackToTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool default_present;
        std::string opened;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"none stored", std::nullopt, true, "Built-in Microphone", "Using default microphone"},
        {"a present device", "USB Mic", true, "USB Mic", "Using selected microphone: USB Mic"},
        {"a device that is gone", "Desk Mic", true, "Built-in Microphone",
         "Specified device 'Desk Mic' not found, falling back to default"},
        {"no default device", "USB Mic", false, "USB Mic", "❌ AUDIO_DEVICE FAILED: No default input device found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAppOptions options;
        // Writes a settings file holding only selected_microphone, when the case has one.
        if (c.stored) options.files.emplace_back("settings.json", R"({"selected_microphone": ")" + *c.stored + "\"}");
        RecordingApp app(options);
        CapturedLog log;
        if (!c.default_present) {
            // Both devices are present but none is marked as the default.
            app.capture().set_devices({audio::ScriptedDevice{"Built-in Microphone"}, audio::ScriptedDevice{"USB Mic"}},
                                      std::nullopt);
        }
        ASSERT_TRUE(app.start().ok());
        ASSERT_TRUE(app.capture().wait_streaming());
        EXPECT_EQ(app.capture().last_stream()->device, c.opened);
        // With no default, the failure is logged, yet the stored device present in the list is
        // still opened.
        EXPECT_TRUE(log.any_contains(c.log_line)) << c.log_line;
    }
}

TEST(StartRecording, EscapeHeldByAnotherProgramLeavesTheRecordingRunningWithoutIt) {
    RecordingApp app;
    CapturedLog log;
    // Another program holds Escape. The start succeeds without the cancel key and only warns.
    app.backend().occupy_shortcut(app.escape());
    auto started = app.start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(app.flow(), RecordingState::Recording);
    EXPECT_FALSE(app.escape_registered());
    EXPECT_TRUE(log.any_contains("Failed to register ESC shortcut: "));
    EXPECT_TRUE(log.has(Level::Warn, kAudio, "Recording will continue without ESC cancellation support"));
}

TEST(StartRecording, TheRecorderRefusingItsOwnStartMovesTheFlowToErrorWithAToast) {
    // A capture that ended by itself while the recorder still holds it (a microphone change
    // during the recording leaves it so); the flow has been put back to Idle.
    RecordingApp app;
    // Six seconds of room noise with the fast timeout, so the capture ends by itself while the
    // recorder still holds it.
    app.capture().set_script(seconds(room_noise(), 6));
    app.start_streaming(/*fast_timeout=*/true);
    app.play_seconds(6);
    ASSERT_TRUE(app.capture_ended_by_itself());
    app.force_flow(RecordingState::Idle);
    // Clears earlier events, so only this start's recording-error is counted.
    app.clear_events();

    auto started = app.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Already recording");
    // The recorder's refusal moves the flow to Error with its message. The pages get the generic
    // "Recording failed" text and a toast.
    EXPECT_EQ(app.announced_states(), (std::vector<std::string>{"starting", "error:Already recording"}));
    EXPECT_EQ(app.events("recording-error"), std::vector<fw::Json>{fw::Json("Recording failed")});
    EXPECT_TRUE(app.visible("toast"));
}

TEST(StartRecording, RecorderStartErrorsPickTheToastTextCaseSensitively) {
    struct Case {
        const char* error;
        const char* toast;
    };
    // Matching is case-sensitive and ordered. "Access denied" gets the generic text because its
    // capital A fails the access test. "device access failed" passes both the access and device
    // tests, and the earlier permission text wins.
    const Case cases[] = {
        {"Microphone permission revoked", "Microphone permission denied"},
        {"no access to the input", "Microphone permission denied"},
        {"Access denied", "Recording failed"},
        {"Input device unplugged", "No microphone found"},
        {"Stream not found", "No microphone found"},
        {"Device in use by another program", "Microphone busy"},
        {"Resource busy", "Microphone busy"},
        // The first test that matches wins.
        {"device access failed", "Microphone permission denied"},
        {"Already recording", "Recording failed"},
    };
    for (const auto& c : cases) EXPECT_STREQ(commands::recorder_start_toast_text(c.error), c.toast) << c.error;
}

TEST(StartRecording, AFailedDeviceAtStartIsNotLeftToBlockTheNextStart) {
    // However the capture thread and the start's check meet, a device that fails at once never
    // leaves the recorder refusing the next start.
    RecordingApp app;
    // A device whose config query fails at once.
    audio::ScriptedDevice broken{"Built-in Microphone"};
    broken.config_error = "The device is gone";
    app.capture().set_devices({broken}, 0);
    auto first = app.start();
    // Either outcome of the race is accepted: the start fails outright, or the capture fails just
    // after the check.
    if (first.ok()) {
        // The capture failed just after the check: the stop reports it.
        ASSERT_TRUE(app.capture_ended_by_itself());
        EXPECT_FALSE(app.stop().ok());
    } else {
        // Refused outright, the flow reaches Error with the microphone text, and the pages are
        // told "Microphone access failed".
        EXPECT_EQ(first.error(), "Failed to start recording");
        EXPECT_EQ(app.announced_states(),
                  (std::vector<std::string>{"starting", "error:Microphone initialization failed"}));
        EXPECT_EQ(app.events("recording-error"), std::vector<fw::Json>{fw::Json("Microphone access failed")});
    }
    // With a working device, the next start must reach Recording.
    app.capture().set_devices({audio::ScriptedDevice{"Built-in Microphone"}}, 0);
    auto second = app.start();
    EXPECT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(app.flow(), RecordingState::Recording);
}

TEST(StartRecording, ThePageCommandTakesAnOptionalFastTimeout) {
    struct Case {
        const char* args;
        bool ends_without_speech;
    };
    // A missing key, null and false all leave the fast timeout off; only true turns it on.
    const Case cases[] = {
        {R"({})", false},
        {R"({"fastTimeout": null})", false},
        {R"({"fastTimeout": false})", false},
        {R"({"fastTimeout": true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RecordingApp app;
        app.capture().set_script(seconds(room_noise(), 6));
        auto reply = app.call("start_recording", fw::Json::parse(c.args));
        ASSERT_TRUE(reply.ok()) << reply.error();
        // The page command replies with null on success.
        EXPECT_TRUE(reply.value().is_null());
        ASSERT_TRUE(app.capture().wait_streaming());
        // Six seconds of room noise without speech ends the capture only when the fast timeout is
        // on.
        app.play_seconds(6);
        if (c.ends_without_speech) {
            EXPECT_TRUE(app.capture_ended_by_itself());
        } else {
            EXPECT_TRUE(app.recorder_is_recording());
        }
    }
}

// A damaged settings file refuses the start that finds it; set aside, it stops no dictation
// after that, and a reset leaves a store that opens.
TEST(StartRecording, ADamagedSettingsFileRefusesOneStartAndNoLaterDictation) {
    // The reset's folders are this test's own, and no "reg" tool is found.
    TempDir folders("tavrin-reset-record");
    // Each variable points into the temp folder while the test runs.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR", "PATH"}) {
        std::filesystem::create_directories(folders.path() / name);
        env.push_back(std::make_unique<ScopedEnv>(name, (folders.path() / name).string()));
    }
    RecordingAppOptions options;
    // The settings file is not valid JSON.
    options.files.emplace_back("settings.json", R"({"recording_mode": "toggle", oops)");
    RecordingApp app(std::move(options));
    auto refused = app.start();
    ASSERT_FALSE(refused.ok());
    // Only the prefix is checked, because the parser's message follows it.
    EXPECT_TRUE(refused.error().starts_with("Configuration error: ")) << refused.error();
    (void)app.cancel();

    auto handle = app.handle();
    // The reset lists "Settings store" among its cleared items. Afterwards the store opens.
    const auto reset = commands::reset_app_data(handle);
    EXPECT_NE(std::find(reset.cleared_items.begin(), reset.cleared_items.end(), "Settings store"),
              reset.cleared_items.end());
    EXPECT_TRUE(commands::open_settings_store(handle).ok());

    // A 3 s speech script, stopped after 2 s, must still yield exactly one transcription.
    app.capture().set_script(seconds(speech(), 3));
    app.start_streaming();
    app.play_seconds(2);
    auto stopped = app.stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(eventually([&] { return app.transcription.taken().size() == 1u; }));
}

}  // namespace
}  // namespace tavrin::test
