// The stop of a recording: how each way a capture can end is reported, when the transcription
// starts and which handle is kept, and the state a failed stop leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "commands/audio_device.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/toast.hpp"
#include "support/flow_steps.hpp"

namespace tavrin::test {
namespace {

using fw::log::Level;
// Log target of the audio commands, where the stop's own lines are written.
constexpr const char* kAudio = "tavrin_app_lib::commands::audio";

struct Toast {
    std::string kind;
    fw::Json payload;
};

// Only these event names count as toasts; every other event on the dashboard page is ignored.
const std::vector<std::string> kToastKinds = {"recording-stopped-silence", "recording-no-speech", "recording-too-short",
                                              "recording-error"};

std::vector<Toast> toasts_seen(RecordingApp& app) {
    std::vector<Toast> out;
    // Drained first so events still queued by the stop have reached the page before it is read.
    app.backend().drain();
    for (const auto& event : app.backend().page("dashboard")->events()) {
        for (const auto& kind : kToastKinds) {
            // The kinds are distinct names, so each event matches at most one of them and is added
            // once, in arrival order.
            if (event.event == kind) out.push_back({event.event, event.payload});
        }
    }
    return out;
}

TEST(StopRecording, EachWayACaptureEndsHasItsOutcome) {
    struct Case {
        const char* name;
        std::function<void(RecordingApp&)> arrange;
        std::optional<Toast> toast;
        std::optional<std::size_t> transcribed_bytes;
        std::vector<std::string> announced;
        std::string log_line;
    };
    // Returns an arrange step in which the fake encoder answers the given MP3 size, whatever the
    // audio length. This lets the cases set the byte count exactly, such as 100 versus 101.
    const auto spoken = [](std::size_t mp3_bytes) {
        return [mp3_bytes](RecordingApp& app) {
            app.encoder.answer_size(mp3_bytes);
            app.capture().set_script(seconds(speech(), 2));
            app.start_streaming();
            app.play_seconds(2);
        };
    };
    // One second of speech and then four of room noise let the capture end by itself on silence.
    // The ASSERT inside the lambda returns only from the lambda, though the failure is still
    // recorded for the test.
    const auto ended_by_silence = [](RecordingApp& app) {
        app.capture().set_script(then(seconds(speech(), 1), seconds(room_noise(), 4)));
        app.start_streaming();
        app.play_seconds(5);
        ASSERT_TRUE(app.capture_ended_by_itself());
    };
    const std::vector<Case> cases = {
        {"stopped by the user",
         spoken(3000),
         std::nullopt,
         3000,
         {"stopping"},
         "Recording stopped: 3000 bytes captured"},
        {"ended by silence",
         ended_by_silence,
         Toast{"recording-stopped-silence", nullptr},
         3000,
         {"stopping"},
         "Recording stopped due to silence: 3000 bytes"},
        {"ended without speech",
         [](RecordingApp& app) {
             // Room noise alone, with the fast timeout, makes the capture end by itself with no
             // speech detected.
             app.capture().set_script(seconds(room_noise(), 6));
             app.start_streaming(/*fast_timeout=*/true);
             app.play_seconds(6);
             ASSERT_TRUE(app.capture_ended_by_itself());
         },
         Toast{"recording-no-speech", "No speech detected"},
         std::nullopt,
         {"stopping", "idle"},
         "Recording cancelled: no speech detected within timeout"},
        {"nothing captured",
         [](RecordingApp& app) { app.start_streaming(); },
         Toast{"recording-too-short", "No audio captured"},
         std::nullopt,
         {"stopping", "idle"},
         "Recording was empty - no audio captured"},
        {"an MP3 of 100 bytes",
         spoken(100),
         Toast{"recording-too-short", "No audio captured"},
         std::nullopt,
         {"stopping", "idle"},
         "MP3 data too short - no audio samples"},
        {"an MP3 of 101 bytes", spoken(101), std::nullopt, 101, {"stopping"}, "Recording stopped: 101 bytes captured"},
        {"cancel requested meanwhile",
         [spoken](RecordingApp& app) {
             spoken(3000)(app);
             // Raised after the audio but before the stop, so the stop sees the cancel and skips
             // the transcription despite the 3000 bytes.
             app.app_state().dictations->raise_cancel();
         },
         std::nullopt,
         std::nullopt,
         {"stopping", "idle"},
         "Recording was cancelled, skipping transcription"},
        {"cancel requested after silence",
         [ended_by_silence](RecordingApp& app) {
             ended_by_silence(app);
             // The silence toast from the capture's own end is still shown, but the cancel again
             // keeps the transcription from starting.
             app.app_state().dictations->raise_cancel();
         },
         Toast{"recording-stopped-silence", nullptr},
         std::nullopt,
         {"stopping", "idle"},
         "Recording was cancelled, skipping transcription"},
        // Idle cannot move to Stopping; the stop goes on all the same.
        {"no recording at all",
         [](RecordingApp&) {},
         std::nullopt,
         std::nullopt,
         {"idle"},
         "stop_recording called but recorder has no pending data: Not recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each case, so no recorder, flow or Escape state carries over
        // between cases.
        RecordingApp app;
        c.arrange(app);
        // Cleared after arrange, so announced_states and the toasts come from the stop alone.
        app.clear_events();
        CapturedLog log;

        auto stopped = app.stop();
        ASSERT_TRUE(stopped.ok()) << stopped.error();
        // The stop answers an empty text in every case, whether or not a transcription starts.
        EXPECT_EQ(stopped.value(), "");

        EXPECT_EQ(app.announced_states(), c.announced);
        auto toasts = toasts_seen(app);
        if (c.toast) {
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(toasts[0].kind, c.toast->kind);
            EXPECT_EQ(toasts[0].payload, c.toast->payload);
            EXPECT_TRUE(app.visible("toast"));
        } else {
            EXPECT_TRUE(toasts.empty());
        }
        EXPECT_TRUE(log.any_contains(c.log_line)) << c.log_line;
        // in_order checks that the stopping line comes before the case's outcome line in the audio
        // target's messages.
        EXPECT_TRUE(in_order(log.messages(kAudio), {"🛑 Stopping recording...", c.log_line}));
        // A stop that ends the dictation gives Escape back; one that hands the recording to the
        // transcription leaves it taken until the transcription is over, so a double Escape can
        // still cancel.
        EXPECT_EQ(log.has(Level::Debug, kAudio, "Unregistered ESC key and cleaned up state"), !c.transcribed_bytes);
        EXPECT_EQ(app.escape_registered(), c.transcribed_bytes.has_value());
        // The first-press memory of the double Escape is reset by every stop, whether or not
        // Escape stays registered.
        EXPECT_FALSE(app.decider().escape().first_seen());
        EXPECT_FALSE(app.recorder_is_recording());

        if (c.transcribed_bytes) {
            ASSERT_TRUE(eventually([&] { return app.transcription.taken().size() == 1; }));
            EXPECT_EQ(app.transcription.taken()[0].mp3_bytes, *c.transcribed_bytes);
            // size_kb is whole kilobytes by integer division: 3000 / 1024 = 2, and 101 / 1024 = 0.
            EXPECT_EQ(app.transcription.taken()[0].size_kb, *c.transcribed_bytes / 1024);
            auto stored = app.stored_transcription();
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->name(), "transcription_task");
            // The transcription moves the flow on; the pill stays for it.
            EXPECT_EQ(app.flow(), RecordingState::Stopping);
            EXPECT_TRUE(app.visible("pill"));
            EXPECT_TRUE(log.any_contains("🤖 Using Groq Whisper for transcription ("));
        } else {
            EXPECT_TRUE(app.transcription.taken().empty());
            EXPECT_FALSE(app.stored_transcription().has_value());
            EXPECT_EQ(app.flow(), RecordingState::Idle);
            EXPECT_FALSE(app.visible("pill"));
        }
    }
}

// When Escape was never registered because another program held it, the failed unregistration is
// logged at debug level and no error-level record appears.
TEST(StopRecording, EscapeThatWasNeverTakenIsNotedAtDebugLevelOnly) {
    struct Case {
        const char* name;
        bool taken_by_another_program;
        fw::log::Level level;
        const char* line;
    };
    const Case cases[] = {
        {"taken at the start", false, Level::Info, "Unregistered ESC shortcut"},
        {"held by another program", true, Level::Debug,
         "Failed to unregister ESC shortcut (might not have been registered): HotKey not registered: Escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        // Occupied before the start, so the start's own registration of Escape fails.
        if (c.taken_by_another_program) app.backend().occupy_shortcut(app.escape());
        app.start_streaming();
        CapturedLog log;
        ASSERT_TRUE(app.stop().ok());
        EXPECT_TRUE(log.has(c.level, kAudio, c.line));
        for (const auto& record : log.records()) EXPECT_NE(record.level, Level::Error) << record.message;
    }
}

TEST(StopRecording, ANewTranscriptionAbortsTheOneStillReferenced) {
    RecordingApp app;
    // hold keeps the first transcription from finishing, so it is still referenced when the second
    // stop stores its own.
    app.transcription.hold = true;
    app.capture().set_script(seconds(speech(), 2));
    app.start_streaming();
    app.play_seconds(2);
    ASSERT_TRUE(app.stop().ok());
    auto first = app.stored_transcription();
    ASSERT_TRUE(first.has_value());
    // Under way before the next dictation starts (which supersedes it).
    ASSERT_TRUE(eventually([&] { return app.transcription.taken().size() == 1; }));

    // After the first stop the flow sits at Stopping, and Stopping→Starting is refused (Stopping's
    // row "y--yy-y" has '-' at index 1), so the flow is forced to Idle before the next start.
    app.force_flow(RecordingState::Idle);
    app.start_streaming();
    app.play_seconds(2);
    ASSERT_TRUE(app.stop().ok());
    // Waits for the first transcription to end, then checks that it ended because the second stop
    // aborted it.
    EXPECT_TRUE(first->join());
    EXPECT_TRUE(first->is_aborted());
    auto second = app.stored_transcription();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->is_aborted());
    EXPECT_TRUE(eventually([&] { return app.transcription.taken().size() == 2; }));
}

TEST(StopRecording, AStopDuringTheTranscriptionLeavesItRunning) {
    RecordingApp app;
    app.transcription.hold = true;
    // The fake transcription moves the flow to Transcribing as soon as it starts, as the real one
    // does.
    app.transcription.on_start = [](fw::AppHandle& handle, const dictation::Session&) {
        test_support::transition_state(handle, RecordingState::Transcribing);
    };
    app.capture().set_script(seconds(speech(), 2));
    app.start_streaming();
    app.play_seconds(2);
    ASSERT_TRUE(app.stop().ok());
    ASSERT_TRUE(app.heard_flow_at(RecordingState::Transcribing));
    auto running = app.stored_transcription();
    app.clear_events();

    auto again = app.stop();
    ASSERT_TRUE(again.ok());
    // The flow, the pill and Escape stay the transcription's.
    EXPECT_TRUE(app.announced_states().empty());
    EXPECT_EQ(app.flow(), RecordingState::Transcribing);
    EXPECT_TRUE(app.visible("pill"));
    EXPECT_TRUE(app.escape_registered());
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->is_aborted());
    EXPECT_FALSE(running->is_finished());
}

// A stop during the transcription leaves it to end its own way. A new dictation may start only
// once the flow has left the transcription: after a failure at once (the old one's pill reset
// then leaves the new one alone), after an empty transcript once its pill reset has run.
TEST(StopRecording, ATranscriptionStoppedAgainEndsItsOwnWayBeforeTheNextOneStarts) {
    enum class End { Failed, Empty };
    // Runs the same scenario for both ways a transcription can end without a text.
    for (const End ending : {End::Failed, End::Empty}) {
        SCOPED_TRACE(ending == End::Failed ? "failed" : "empty");
        RecordingApp app;
        std::promise<void> finish;
        // The shared future is copied into the fake transcription, which waits on it, so the test
        // decides when that transcription ends.
        std::shared_future<void> finished = finish.get_future().share();
        app.transcription.on_start = [finished, ending](fw::AppHandle& handle, const dictation::Session& session) {
            // When begin_transcription refuses, the fake transcription returns at once without
            // waiting or resetting the pill.
            if (!test_support::begin_transcription(handle, session)) return;
            finished.wait();
            if (ending == End::Failed) {
                (void)test_support::end_transcription(handle, session, RecordingState::Error,
                                                  std::string("Service Unavailable"));
            } else {
                test_support::release_escape_after_transcription(handle, session);
            }
            (void)test_support::pill_reset_after_delay(handle, session);
        };
        app.capture().set_script(seconds(speech(), 2));
        app.start_streaming();
        app.play_seconds(2);
        ASSERT_TRUE(app.stop().ok());
        ASSERT_TRUE(app.heard_flow_at(RecordingState::Transcribing));
        // The second stop arrives while the transcription runs; the flow stays Transcribing, as
        // the next line checks.
        ASSERT_TRUE(app.stop().ok());
        ASSERT_EQ(app.flow(), RecordingState::Transcribing);
        finish.set_value();
        if (ending == End::Failed) {
            ASSERT_TRUE(eventually([&] { return app.flow() == RecordingState::Error; }));
        } else {
            // An empty transcript gives Escape back but leaves the flow at Transcribing until the
            // delayed pill reset moves it to Idle.
            ASSERT_TRUE(eventually([&] { return !app.escape_registered(); }));
            ASSERT_EQ(app.flow(), RecordingState::Transcribing);
            // Time passes until the pill reset is over.
            ASSERT_TRUE(eventually([&] {
                // Each poll moves virtual time on by a fifth of the delay, so the reset's delay
                // passes after about five polls. No running tasks means the reset has finished.
                app.clock().advance(kPillResetDelay / 5);
                return app.handle().runtime().running_tasks() == 0;
            }));
            ASSERT_EQ(app.flow(), RecordingState::Idle);
        }

        // Ten seconds of script keep this recording going while the old tasks run out below.
        app.capture().set_script(seconds(speech(), 10));
        app.start_streaming();
        ASSERT_EQ(app.flow(), RecordingState::Recording);
        ASSERT_TRUE(app.visible("pill"));
        // Time passes until the old transcription and its delayed pill reset are over.
        ASSERT_TRUE(eventually([&] {
            app.clock().advance(kPillResetDelay / 5);
            return app.handle().runtime().running_tasks() == 0;
        }));

        EXPECT_EQ(app.flow(), RecordingState::Recording);
        EXPECT_TRUE(app.recorder_is_recording());
        EXPECT_TRUE(app.visible("pill"));
        EXPECT_TRUE(app.escape_registered());
        // The cancel must succeed, which shows the new dictation is still live after the old tasks
        // ended.
        ASSERT_TRUE(app.cancel().ok());
    }
}

// Runs the stop on a thread of its own and moves virtual time on in the recorder's polls
// until the stop answers.
fw::Result<std::string> stop_while_time_passes(RecordingApp& app) {
    // The stop waits on virtual time, so it runs on its own thread while this one moves the clock.
    // Without that, the stop's timeout could never pass.
    auto stop = std::async(std::launch::async, [&app] { return app.stop(); });
    // Bounded at 1000 steps of at most 1 ms of real waiting each. After that, get() below simply
    // blocks until the stop answers.
    for (int step = 0; step < 1000 && stop.wait_for(1ms) != std::future_status::ready; ++step) {
        app.clock().advance(audio::kStopPollInterval);
    }
    return stop.get();
}

TEST(StopRecording, AFailedStopEndsInErrorGivesEscapeBackAndHidesThePill) {
    struct Case {
        const char* name;
        std::function<fw::Result<std::string>(RecordingApp&)> arrange_and_stop;
        std::string error;
        bool next_start_works;
    };
    const auto spoken = [](RecordingApp& app) {
        app.capture().set_script(seconds(speech(), 3));
        app.start_streaming();
        app.play_seconds(1);
    };
    const std::vector<Case> cases = {
        {"the encoder fails",
         [spoken](RecordingApp& app) {
             spoken(app);
             // The encoder fails at its flush, which the stop reports inside its own failure text.
             app.encoder.fail_with("lame_encode_flush failed");
             return app.stop();
         },
         "Failed to stop recording: lame_encode_flush failed", true},
        {"the capture failed on its own",
         [](RecordingApp& app) {
             // With the gate closed, the start finds the capture still running. Opening the gate
             // then lets the capture's build fail, so it ends on its own before the stop.
             app.capture().fail_build("Invalid number of channels");
             // Held at its device lookup, the capture is still running when the start looks.
             app.gate().close_gate();
             auto started = app.start();
             EXPECT_TRUE(started.ok()) << started.error();
             app.gate().open();
             EXPECT_TRUE(app.capture_ended_by_itself());
             app.capture().set_devices({audio::ScriptedDevice{"Built-in Microphone"}}, 0);
             return app.stop();
         },
         "Failed to stop recording: Invalid number of channels", false},
        {"the capture thread does not end within 5 s",
         [spoken](RecordingApp& app) {
             spoken(app);
             // The capture thread never ends while close hangs, so the stop's wait runs out. It is
             // released afterwards so that thread can finish.
             app.capture().hang_close();
             auto stopped = stop_while_time_passes(app);
             app.capture().release_close();
             return stopped;
         },
         "Failed to stop recording: Recording thread failed to stop within timeout", true},
        {"the recorder lock is poisoned",
         [spoken](RecordingApp& app) {
             spoken(app);
             // Poisons the recorder's lock, which the stop takes before anything else.
             app.recorder().poison_for_test();
             return app.stop();
         },
         "Failed to acquire recorder lock: poisoned lock: another task failed inside", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAppOptions options;
        // gated_capture lets the tests hold the capture at its device lookup; the settings file
        // names the microphone that lookup is for.
        options.gated_capture = true;
        options.files.emplace_back("settings.json", R"({"selected_microphone": "Built-in Microphone"})");
        RecordingApp app(options);
        auto stopped = c.arrange_and_stop(app);
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error(), c.error);

        const auto announced = app.announced_states();
        ASSERT_FALSE(announced.empty());
        // The last announcement carries the error state together with the stop's own error text.
        EXPECT_EQ(announced.back(), "error:" + c.error);
        EXPECT_EQ(app.flow(), RecordingState::Error);
        EXPECT_FALSE(app.escape_registered());
        EXPECT_FALSE(app.visible("pill"));
        EXPECT_TRUE(app.transcription.taken().empty());

        // The next hotkey press starts from Error again.
        if (c.next_start_works) {
            auto next = app.start();
            EXPECT_TRUE(next.ok()) << next.error();
            EXPECT_EQ(app.flow(), RecordingState::Recording);
        }
    }
}

// A capture thread slow to get going (held here at its device lookup) outlives a stop that
// gave up waiting for it. When it gets going during the next dictation, it never opens its
// stream (the microphone stays untouched by it); the next dictation records on undisturbed.
TEST(StopRecording, ACaptureLeftBehindByAStopThatGaveUpLeavesTheNextDictationRecording) {
    RecordingAppOptions options;
    options.gated_capture = true;
    options.files.emplace_back("settings.json", R"({"selected_microphone": "Built-in Microphone"})");
    RecordingApp app(options);
    CapturedLog log;
    // Holds only the next device lookup, so the later dictation's capture passes the gate.
    app.gate().close_gate_for_one();
    auto started = app.start();
    ASSERT_TRUE(started.ok()) << started.error();
    auto stopped = stop_while_time_passes(app);
    // The held capture never starts, so the stop gives up after its timeout and leaves the flow in
    // Error.
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Failed to stop recording: Recording thread failed to stop within timeout");
    EXPECT_EQ(app.flow(), RecordingState::Error);

    // The next dictation is on the default microphone, found without the held lookup.
    auto handle = app.handle();
    ASSERT_TRUE(commands::set_audio_device(handle, std::nullopt).ok());
    app.capture().set_script(seconds(speech(), 3));
    app.start_streaming();

    // Opening the gate lets the abandoned capture thread go on; it sees its stop gave up and logs
    // that instead of opening a stream.
    app.gate().open();
    EXPECT_TRUE(
        eventually([&] { return log.any_contains("Recording abandoned by its stop; the stream is not opened"); }));
    // One stream only, the new dictation's; the abandoned thread built none.
    EXPECT_EQ(app.capture().streams_built(), 1u);
    EXPECT_FALSE(log.any_contains("Recording stopped: 0 samples"));
    EXPECT_TRUE(app.capture().wait_streaming());
    EXPECT_TRUE(app.recorder_is_recording());
    EXPECT_EQ(app.flow(), RecordingState::Recording);
    app.play_seconds(2);
    stopped = app.stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    // Two played seconds give 32000 samples, 16000 a second. This shows the abandoned thread took
    // none of the new recording's audio.
    EXPECT_TRUE(log.any_contains("Recording stopped: 32000 samples, reason: User"));
    EXPECT_TRUE(eventually([&] { return app.transcription.taken().size() == 1u; }));
}

TEST(StopRecording, ThePageCommandAnswersTheEmptyText) {
    RecordingApp app;
    app.start_streaming();
    // Goes through the page command route, whose reply is the stop's empty text as a JSON string.
    auto reply = app.call("stop_recording");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), fw::Json(""));
    EXPECT_EQ(app.flow(), RecordingState::Idle);
}

}  // namespace
}  // namespace tavrin::test
