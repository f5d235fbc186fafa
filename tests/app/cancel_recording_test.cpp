// The cancel of a dictation at each stage of the flow: what it drops, the states it announces,
// and what it leaves for the next start.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/recording_fixture.hpp"
#include "support/flow_steps.hpp"

namespace tavrin::test {
namespace {

using fw::log::Level;
// Drives a RecordingApp into each stage, cancels, and checks what the cancel leaves: announced
// states, flow, windows, Escape handling, recorder, capture, any transcription task and the log
// lines under kAudio. The first test covers every RecordingState; the second drops a capture that
// ended by itself and starts again; the rest cover a stop after a cancel, a poisoned recorder lock
// and the page command. Each case builds its own RecordingApp, so nothing carries between cases.
constexpr const char* kAudio = "tavrin_app_lib::commands::audio";

// Only the Recording and Transcribing cases reach their state by streaming; the others jump there
// with force_flow and so announce just idle. A live recording passes through stopping first, and
// only a transcription in flight is announced as an error before idle.
TEST(CancelRecording, EachStageEndsAtIdleWithTheStatesItPassesThrough) {
    struct Case {
        const char* name;
        RecordingState at;
        std::function<void(RecordingApp&)> arrange;
        std::vector<std::string> announced;
        bool aborts_transcription;
    };
    const auto forced = [](RecordingState state) { return [state](RecordingApp& app) { app.force_flow(state); }; };
    const std::vector<Case> cases = {
        {"Idle", RecordingState::Idle, forced(RecordingState::Idle), {"idle"}, false},
        {"Starting", RecordingState::Starting, forced(RecordingState::Starting), {"idle"}, false},
        {"Recording",
         RecordingState::Recording,
         [](RecordingApp& app) {
             app.capture().set_script(seconds(speech(), 3));
             app.start_streaming();
             app.play_seconds(2);
         },
         {"stopping", "idle"},
         false},
        {"Stopping", RecordingState::Stopping, forced(RecordingState::Stopping), {"idle"}, false},
        {"Transcribing with the upload in flight",
         RecordingState::Transcribing,
         [](RecordingApp& app) {
             // hold keeps the transcription task from finishing, so it is still stored when the
             // cancel runs; on_start moves the flow to Transcribing, which heard_flow_at then
             // confirms.
             app.transcription.hold = true;
             app.transcription.on_start = [](fw::AppHandle& handle, const dictation::Session&) {
                 test_support::transition_state(handle, RecordingState::Transcribing);
             };
             app.capture().set_script(seconds(speech(), 3));
             app.start_streaming();
             app.play_seconds(2);
             ASSERT_TRUE(app.stop().ok());
             ASSERT_TRUE(app.heard_flow_at(RecordingState::Transcribing));
         },
         {"error:Transcription cancelled", "idle"},
         true},
        {"ExecutingAction", RecordingState::ExecutingAction, forced(RecordingState::ExecutingAction), {"idle"}, false},
        {"Error", RecordingState::Error, forced(RecordingState::Error), {"idle"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        c.arrange(app);
        // Taken before the cancel, which clears the stored task; this copy is what the checks
        // below join.
        auto transcription = app.stored_transcription();
        // A first Escape press was seen; the cancel forgets it.
        app.decider().escape().note_first();
        // The task sleeps for an hour, so it can only end within join by being aborted, which the
        // cancel must do to the kept handle.
        auto timeout = app.handle().spawn(
            "esc_timeout", [&app] { fw::this_task::sleep(app.handle().runtime(), std::chrono::hours(1)); });
        (void)app.decider().escape().keep_timeout(timeout);
        // Showing the pill, clearing earlier events and opening the log only now make the later
        // checks see just what the cancel did.
        ASSERT_TRUE(app.handle().get_window("pill")->show().ok());
        app.clear_events();
        CapturedLog log;

        auto cancelled = app.cancel();
        ASSERT_TRUE(cancelled.ok()) << cancelled.error();

        EXPECT_EQ(app.announced_states(), c.announced);
        EXPECT_EQ(app.flow(), RecordingState::Idle);
        EXPECT_FALSE(app.visible("pill"));
        EXPECT_FALSE(app.visible("toast"));
        EXPECT_FALSE(app.escape_registered());
        EXPECT_FALSE(app.decider().escape().first_seen());
        EXPECT_TRUE(timeout.join());
        EXPECT_TRUE(timeout.is_aborted());
        EXPECT_TRUE(app.app_state().dictations->cancel_raised());
        EXPECT_FALSE(app.recorder_is_recording());
        EXPECT_TRUE(app.capture().wait_closed());
        EXPECT_FALSE(app.stored_transcription().has_value());
        EXPECT_EQ(transcription.has_value(), c.aborts_transcription);
        if (transcription) {
            EXPECT_TRUE(transcription->join());
            EXPECT_TRUE(transcription->is_aborted());
            EXPECT_TRUE(log.has(Level::Info, kAudio, "Aborting transcription task"));
        }
        // in_order requires these four markers in this order, the third naming the starting state
        // through log_name.
        EXPECT_TRUE(in_order(
            log.messages(kAudio),
            {"=== CANCEL RECORDING CALLED ===", "Cancellation requested in app state",
             std::string("Current state when cancelling: ") + log_name(c.at), "=== CANCEL RECORDING COMPLETED ==="}));
        EXPECT_TRUE(log.has(Level::Info, "tavrin_app_lib", "Recording cancellation requested"));
    }
}

TEST(CancelRecording, ACaptureThatEndedByItselfIsDroppedSoTheNextStartWorks) {
    struct Case {
        const char* name;
        std::vector<audio::ScriptedBlock> script;
        bool fast_timeout;
        std::size_t seconds_played;
        const char* dropped_line;
    };
    // The silence case plays one second of speech then four of room noise, five in all; the
    // no-speech case plays six seconds of noise with fast_timeout set. Either way the capture
    // stops on its own, and the cancel must discard it with a line giving the capture's end
    // reason.
    const std::vector<Case> cases = {
        {"silence after speech", then(seconds(speech(), 1), seconds(room_noise(), 4)), false, 5,
         "Discarded a capture that had ended by itself: Recording stopped due to silence"},
        {"no speech in time", seconds(room_noise(), 6), true, 6,
         "Discarded a capture that had ended by itself: Recording cancelled: no speech detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp app;
        app.capture().set_script(c.script);
        app.start_streaming(c.fast_timeout);
        app.play_seconds(c.seconds_played);
        ASSERT_TRUE(app.capture_ended_by_itself());
        // The flow still shows Recording until a stop or a cancel.
        EXPECT_EQ(app.flow(), RecordingState::Recording);
        CapturedLog log;

        ASSERT_TRUE(app.cancel().ok());
        EXPECT_TRUE(log.has(Level::Info, kAudio, c.dropped_line));
        EXPECT_EQ(app.flow(), RecordingState::Idle);

        // A fresh start must succeed with the cancel flag lowered, so the cancel left neither the
        // dropped capture nor its flag behind.
        auto next = app.start();
        EXPECT_TRUE(next.ok()) << next.error();
        EXPECT_EQ(app.flow(), RecordingState::Recording);
        EXPECT_FALSE(app.app_state().dictations->cancel_raised());
        // Nothing of the dropped capture reaches a later stop.
        auto stopped = app.stop();
        ASSERT_TRUE(stopped.ok());
        EXPECT_TRUE(app.transcription.taken().empty());
    }
}

TEST(CancelRecording, AStopAfterACancelStartsNoTranscription) {
    RecordingApp app;
    app.capture().set_script(seconds(speech(), 3));
    app.start_streaming();
    app.play_seconds(2);
    ASSERT_TRUE(app.cancel().ok());
    app.clear_events();

    // With nothing left to finish, the stop returns an empty string, keeps Idle, hands nothing to
    // transcription and announces no too-short recording.
    auto stopped = app.stop();
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped.value(), "");
    EXPECT_EQ(app.flow(), RecordingState::Idle);
    EXPECT_TRUE(app.transcription.taken().empty());
    EXPECT_TRUE(app.events("recording-too-short").empty());
}

TEST(CancelRecording, APoisonedRecorderLockFailsAfterTheCancelRequestAndTheTranscriptionAbort) {
    RecordingApp app;
    app.transcription.hold = true;
    app.capture().set_script(seconds(speech(), 3));
    app.start_streaming();
    app.play_seconds(2);
    ASSERT_TRUE(app.stop().ok());
    auto transcription = app.stored_transcription();
    ASSERT_TRUE(transcription.has_value());
    // Forcing Idle and streaming again yields a recording with Escape registered and the pill
    // shown, while the held task from the earlier stop is still stored.
    app.force_flow(RecordingState::Idle);
    app.start_streaming();
    app.recorder().poison_for_test();

    // The flag is raised and the transcription aborted before the recorder lock is taken, so both
    // effects remain although the poisoned lock fails the call.
    auto cancelled = app.cancel();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "Failed to acquire recorder lock: poisoned lock: another task failed inside");
    EXPECT_TRUE(app.app_state().dictations->cancel_raised());
    EXPECT_TRUE(transcription->join());
    EXPECT_TRUE(transcription->is_aborted());
    // Escape, the flow and the pill are left as they were.
    EXPECT_TRUE(app.escape_registered());
    EXPECT_EQ(app.flow(), RecordingState::Recording);
    EXPECT_TRUE(app.visible("pill"));
}

TEST(CancelRecording, ThePageCommandAnswersNull) {
    RecordingApp app;
    app.start_streaming();
    // The page command returns JSON null on success and performs the same cancel.
    auto reply = app.call("cancel_recording");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply.value().is_null());
    EXPECT_EQ(app.flow(), RecordingState::Idle);
    EXPECT_FALSE(app.recorder_is_recording());
}

}  // namespace
}  // namespace tavrin::test
