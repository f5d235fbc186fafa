// One dictation from end to end on the headless backend: start_recording on a scripted
// microphone, speech and then silence on virtual time, stop_recording, the real MP3 uploaded to
// a fake speech-to-text service on loopback, the transcript pasted, the flow back at Idle; and
// the ways a dictation ends early or is cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio.hpp"
#include "commands/escape_cancel_key.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/recording_capture.hpp"
#include "commands/text.hpp"
#include "framework/shortcut.hpp"
#include "commands/transcription.hpp"
#include "shell/hotkey_handler.hpp"
#include "shell/tray_events.hpp"
#include "state/recording_mode.hpp"
#include "state_fixture.hpp"
#include "support/case_name.hpp"
#include "support/dictation_app.hpp"
#include "support/eventually.hpp"
#include "support/mp3_decode.hpp"
#include "support/flow_steps.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using test::CapturedLog;
using test::eventually;
using test_support::CaseName;
using test_support::DictationApp;
using test_support::FakeReply;
using test_support::PrintTo;
using test_support::speech_then_silence;
using test_support::transcript_reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kAudioTarget = "tavrin_app_lib::commands::audio";

// How long another thread gets to move the flow on.
constexpr std::chrono::milliseconds kFlowDeadline = 10s;

std::string escape_entry(const std::string& operation) {
    return operation + " " + fw::parse_accelerator(commands::kEscapeAccelerator).value().to_string();
}

class DictationFlowTest : public ::testing::Test {
protected:
    DictationFlowTest() { app_.sign_in(); }

    // The start as a hotkey task makes it; the stream is running once it returns.
    void start(std::vector<audio::ScriptedBlock> script, bool fast_timeout = false) {
        blocks_ = script.size();
        app_.capture().set_script(std::move(script));
        auto handle = app_.handle();
        auto started = commands::start_recording(handle, fast_timeout);
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(app_.capture().wait_streaming());
    }

    // Virtual time runs until the script has been played, or the capture ended by itself.
    void play() {
        ASSERT_TRUE(app_.clock().run_until([&] { return app_.capture().delivered() >= blocks_ || !recording(); }));
    }
    void play_blocks(std::size_t count) {
        ASSERT_TRUE(app_.clock().run_until([&] { return app_.capture().delivered() >= count; }));
    }

    bool recording() {
        auto locked = app_.recorder()->lock();
        return locked && locked.value()->is_recording();
    }

    // The stop and the cancel as tasks of their own, for a test that lets them meet.
    fw::TaskHandle spawn_stop() {
        return app_.handle().spawn("hotkey_toggle_stop", [this, app = app_.handle()]() mutable {
            stopped_ = commands::stop_recording(app);
        });
    }
    fw::TaskHandle spawn_cancel() {
        return app_.handle().spawn("hotkey_esc_cancel", [this, app = app_.handle()]() mutable {
            cancelled_ = commands::cancel_recording(app);
        });
    }
    // Called directly, as the hotkey tasks do: a stop or a cancel waits for the capture
    // thread in real time (its 5 s limit must not race ahead on virtual time).
    void stop() {
        auto handle = app_.handle();
        auto answer = commands::stop_recording(handle);
        ASSERT_TRUE(answer.ok()) << answer.error();
    }
    void cancel() {
        auto handle = app_.handle();
        auto answer = commands::cancel_recording(handle);
        ASSERT_TRUE(answer.ok()) << answer.error();
    }

    // Moves virtual time on until every task has ended.
    void settle() {
        ASSERT_TRUE(app_.clock().run_until([&] { return app_.handle().runtime().running_tasks() == 0; }));
    }

    void expect_at_rest() {
        EXPECT_EQ(app_.flow(), RecordingState::Idle);
        EXPECT_FALSE(app_.window_visible("pill"));
        EXPECT_FALSE(recording());
        EXPECT_EQ(app_.operations(escape_entry("shortcut.grab")), 1u);
        EXPECT_EQ(app_.operations(escape_entry("shortcut.release")), 1u);
    }

    CapturedLog log_;
    DictationApp app_;
    std::size_t blocks_ = 0;
    std::optional<fw::Result<std::string>> stopped_;
    std::optional<fw::Status> cancelled_;
};

TEST_F(DictationFlowTest, SpeechIsRecordedUploadedAndPastedAndTheFlowRestsAtIdle) {
    start(speech_then_silence(1000ms, 500ms));
    EXPECT_EQ(app_.flow(), RecordingState::Recording);
    EXPECT_TRUE(app_.window_visible("pill"));
    EXPECT_THAT(app_.received("pill", "recording-started"), ElementsAre(fw::Json(nullptr)));
    play();
    stop();
    settle();

    // The whole recording (1.5 s) reached the service as MP3.
    const auto requests = app_.stt().requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].parts.size(), 1u);
    EXPECT_EQ(requests[0].parts[0].name, "audio");
    const auto& uploaded = requests[0].parts[0].content;
    auto decoded = test::decode_mp3(std::vector<std::uint8_t>(uploaded.begin(), uploaded.end()));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GE(decoded.value().seconds(), 1.5);
    EXPECT_LT(decoded.value().seconds(), 1.6);

    EXPECT_THAT(app_.announced_states(), ElementsAre("starting", "recording", "stopping", "transcribing", "idle"));
    EXPECT_EQ(app_.backend().clipboard_text(), "hello world");
    EXPECT_EQ(app_.operations("key v down"), 1u);
    expect_at_rest();
    EXPECT_THAT(app_.backend().notifications_shown(), IsEmpty());
    EXPECT_EQ(app_.operations("window.show toast"), 0u);
}

// ---- ways a dictation ends without a paste, or with a toast

struct EndingCase {
    const char* name;
    std::vector<audio::ScriptedBlock> script;
    bool fast_timeout;
    std::optional<FakeReply> stt_fallback;
    // A desktop operation made to fail, and its error text.
    std::optional<std::pair<std::string, std::string>> fault;
    std::vector<std::string> states;
    // The toast's kind and payload.
    std::string toast;
    fw::Json toast_payload;
    std::size_t uploads;
    bool pasted;
};

class DictationEndingTest : public DictationFlowTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(DictationEndingTest, TheUserIsToldAndTheFlowRestsAtIdle) {
    const auto& param = GetParam();
    if (param.stt_fallback) app_.stt().set_fallback(*param.stt_fallback);
    if (param.fault) app_.backend().faults().fail(param.fault->first, param.fault->second);

    start(param.script, param.fast_timeout);
    play();
    stop();
    settle();

    EXPECT_THAT(app_.announced_states(), ElementsAreArray(param.states));
    EXPECT_THAT(app_.received("toast", param.toast), ElementsAre(param.toast_payload));
    EXPECT_EQ(app_.operations("window.show toast"), 1u);
    EXPECT_FALSE(app_.window_visible("toast"));
    EXPECT_EQ(app_.stt().request_count(), param.uploads);
    EXPECT_EQ(app_.operations("key v down"), param.pasted ? 1u : 0u);
    expect_at_rest();
}

const std::vector<std::string> kThroughTranscription = {"starting", "recording", "stopping", "transcribing", "idle"};

INSTANTIATE_TEST_SUITE_P(Endings, DictationEndingTest,
                         ::testing::Values(
                             // Five seconds of room noise end a fast-time-out capture by itself.
                             EndingCase{"NoSpeech",
                                        speech_then_silence(0ms, 6000ms),
                                        true,
                                        std::nullopt,
                                        std::nullopt,
                                        {"starting", "recording", "stopping", "idle"},
                                        "recording-no-speech",
                                        fw::Json("No speech detected"),
                                        0,
                                        false},
                             EndingCase{"NoAudio",
                                        {},
                                        false,
                                        std::nullopt,
                                        std::nullopt,
                                        {"starting", "recording", "stopping", "idle"},
                                        "recording-too-short",
                                        fw::Json("No audio captured"),
                                        0,
                                        false},
                             // Three seconds of silence after speech end the capture by itself; it still goes on.
                             EndingCase{"SilenceEndsTheCapture", speech_then_silence(1000ms, 3500ms), false,
                                        std::nullopt, std::nullopt, kThroughTranscription, "recording-stopped-silence",
                                        fw::Json(nullptr), 1, true},
                             EndingCase{"ServiceFailsTwice",
                                        speech_then_silence(1000ms, 200ms),
                                        false,
                                        FakeReply::json(503, R"({"error":"down","code":"SERVICE_UNAVAILABLE"})"),
                                        std::nullopt,
                                        {"starting", "recording", "stopping", "transcribing", "error", "idle"},
                                        "transcription-error",
                                        fw::Json("Transcription unavailable"),
                                        2,
                                        false},
                             EndingCase{"PasteFails", speech_then_silence(1000ms, 200ms), false, std::nullopt,
                                        std::pair<std::string, std::string>{"clipboard.set", "held by another program"},
                                        kThroughTranscription, "paste-error", fw::Json("Paste failed"), 1, false}),
                         CaseName{});

// ---- a cancel at each stage

enum class Stage { Recording, Stopping, Transcribing };

struct CancelCase {
    const char* name;
    Stage stage;
    std::vector<std::string> states;
    // The log line of the stage the cancel caught.
    const char* caught_line;
};

class DictationCancelTest : public DictationFlowTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(DictationCancelTest, NothingIsUploadedOrPastedAfterTheCancel) {
    const auto& param = GetParam();
    app_.stt().script({FakeReply::held(200, transcript_reply("words nobody wants"))});
    start(speech_then_silence(1000ms, 200ms));
    play_blocks(50);

    switch (param.stage) {
        case Stage::Recording: cancel(); break;
        case Stage::Stopping: {
            // The stop hangs while the stream closes; the cancel comes meanwhile and waits for
            // the recorder, which the stop holds.
            app_.capture().hang_close();
            auto stopping = spawn_stop();
            ASSERT_TRUE(eventually([&] { return app_.flow() == RecordingState::Stopping; }, kFlowDeadline));
            ASSERT_TRUE(app_.capture().wait_close_hanging());
            auto cancelling = spawn_cancel();
            ASSERT_TRUE(eventually([&] { return app_.app_state().dictations->cancel_raised(); }, kFlowDeadline));
            app_.capture().release_close();
            ASSERT_TRUE(stopping.join());
            ASSERT_TRUE(cancelling.join());
            ASSERT_TRUE(stopped_ && stopped_->ok());
            ASSERT_TRUE(cancelled_ && cancelled_->ok());
            break;
        }
        case Stage::Transcribing:
            play();
            stop();
            ASSERT_TRUE(app_.stt().wait_for_requests(1));
            cancel();
            app_.stt().release_held();
            break;
    }
    settle();

    EXPECT_THAT(app_.announced_states(), ElementsAreArray(param.states));
    EXPECT_TRUE(log_.has(Level::Info, kAudioTarget, param.caught_line)) << param.caught_line;
    EXPECT_EQ(app_.stt().request_count(), param.stage == Stage::Transcribing ? 1u : 0u);
    EXPECT_EQ(app_.operations("clipboard.set"), 0u);
    EXPECT_EQ(app_.operations("key v down"), 0u);
    EXPECT_THAT(app_.backend().notifications_shown(), IsEmpty());
    EXPECT_EQ(app_.operations("window.show toast"), 0u);
    expect_at_rest();
}

INSTANTIATE_TEST_SUITE_P(Stages, DictationCancelTest,
                         ::testing::Values(CancelCase{"WhileRecording",
                                                      Stage::Recording,
                                                      {"starting", "recording", "stopping", "idle"},
                                                      "Stopping recorder (in-memory, no file cleanup needed)"},
                                           CancelCase{"WhileStopping",
                                                      Stage::Stopping,
                                                      {"starting", "recording", "stopping", "idle", "idle"},
                                                      "Recording was cancelled, skipping transcription"},
                                           CancelCase{
                                               "WhileTranscribing",
                                               Stage::Transcribing,
                                               {"starting", "recording", "stopping", "transcribing", "error", "idle"},
                                               "Aborting transcription task"}),
                         CaseName{});

// The cancel key the first-Escape hint promises works while the upload is in flight.
TEST_F(DictationFlowTest, ADoubleEscapeDuringTheTranscriptionCancelsItAndPastesNothing) {
    app_.handle().global_shortcuts().set_handler(handle_global_shortcut);
    const fw::Shortcut escape = fw::parse_accelerator(commands::kEscapeAccelerator).value();
    app_.stt().script({FakeReply::held(200, transcript_reply("words nobody wants"))});
    start(speech_then_silence(1000ms, 200ms));
    play();
    stop();
    ASSERT_TRUE(app_.stt().wait_for_requests(1));
    ASSERT_EQ(app_.flow(), RecordingState::Transcribing);
    EXPECT_EQ(app_.operations(escape_entry("shortcut.release")), 0u);

    app_.backend().press(escape);
    EXPECT_THAT(app_.received("toast", "esc-first-press"), ElementsAre(fw::Json("Press ESC again to cancel")));
    app_.backend().press(escape);
    ASSERT_TRUE(eventually([&] { return app_.flow() == RecordingState::Idle; }, kFlowDeadline));
    app_.stt().release_held();
    settle();

    EXPECT_TRUE(log_.has(Level::Info, kAudioTarget, "Aborting transcription task"));
    EXPECT_TRUE(log_.has(Level::Info, kAudioTarget, "Transcription cancelled, its upload dropped"));
    EXPECT_THAT(app_.announced_states(),
                ElementsAre("starting", "recording", "stopping", "transcribing", "error", "idle"));
    EXPECT_EQ(app_.operations("clipboard.set"), 0u);
    EXPECT_EQ(app_.operations("key v down"), 0u);
    expect_at_rest();
}

TEST_F(DictationFlowTest, ACancelledDictationLeavesTheNextOneWorking) {
    start(speech_then_silence(1000ms, 200ms));
    play_blocks(20);
    cancel();

    start(speech_then_silence(1000ms, 200ms));
    play();
    stop();
    settle();

    EXPECT_EQ(app_.stt().request_count(), 1u);
    EXPECT_EQ(app_.backend().clipboard_text(), "hello world");
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_FALSE(app_.app_state().dictations->cancel_raised());
}

// A dictation stopped again while it transcribes keeps its transcription: no start can take
// the flow from it meanwhile, and whatever its transcription ends with is told.
TEST_F(DictationFlowTest, ATranscribingDictationIsNotSupersededByAStopAndAStart) {
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::size_t pastes;
        std::size_t errors;
    };
    const std::vector<Case> cases = {
        {"a transcript", {FakeReply::held(200, transcript_reply("old words"))}, 1, 0},
        {"a failure", {FakeReply::held(503, ""), FakeReply::json(503, "")}, 0, 1},
        {"no speech", {FakeReply::held(200, transcript_reply("   "))}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.stt().script(c.replies);
        const std::size_t requests = app_.stt().request_count();
        start(speech_then_silence(1000ms, 200ms));
        play();
        stop();
        ASSERT_TRUE(app_.stt().wait_for_requests(requests + 1));
        ASSERT_TRUE(eventually([&] { return app_.flow() == RecordingState::Transcribing; }, kFlowDeadline));
        stop();
        ASSERT_EQ(app_.flow(), RecordingState::Transcribing);
        app_.backend().oplog().clear();
        app_.backend().page("main")->clear_events();
        auto handle = app_.handle();
        const auto refused = commands::start_recording(handle, false);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), commands::kCannotStartError);
        EXPECT_EQ(app_.capture().streams_built(), 1u + static_cast<std::size_t>(&c - cases.data()));

        app_.stt().release_held();
        settle();
        EXPECT_EQ(app_.operations("key v down"), c.pastes);
        EXPECT_EQ(app_.received("main", "transcription-error").size(), c.errors);
        EXPECT_EQ(app_.flow(), RecordingState::Idle);
        EXPECT_FALSE(app_.window_visible("pill"));
        EXPECT_FALSE(app_.escape_registered());
        EXPECT_FALSE(recording());
    }
}

// A double Escape between the transcript's arrival and the paste: before the keystroke it
// cancels the paste; once the keystroke has begun the text is pasted whole and nothing claims a
// cancel.
TEST_F(DictationFlowTest, ADoubleEscapeCancelsThePasteUntilItsKeystrokeBegins) {
    struct Case {
        const char* name;
        // The desktop operation the presses wait for; none: the result task's first wait.
        std::optional<std::string> after;
        bool pasted;
    };
    const std::vector<Case> cases = {
        {"in the wait before the paste", std::nullopt, false},
        {"once the clipboard is set", "clipboard.set", false},
        {"after the keystroke began", "key Control_L down", true},
    };
    app_.install_hotkeys();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)app_.handle().clipboard().set_text("");
        app_.backend().oplog().clear();
        for (const char* label : {"main", "pill", "toast"}) app_.backend().page(label)->clear_events();
        app_.stt().script({FakeReply::json(200, transcript_reply("typed late"))});
        start(speech_then_silence(1000ms, 200ms));
        play();
        stop();
        // The result task sleeps before the paste; time stands still there until the presses.
        ASSERT_TRUE(eventually([&] { return log_.has(Level::Info, kAudioTarget, "Wake word detection: detected=false, has_command=false"); }, kFlowDeadline));
        if (c.after) {
            ASSERT_TRUE(app_.clock().run_until([&] { return app_.operations(*c.after) > 0; }));
        }
        ASSERT_EQ(app_.flow(), RecordingState::Transcribing);
        app_.press(DictationApp::escape_key());
        app_.press(DictationApp::escape_key());
        // The cancel runs as a task of its own: time moves on only once it has decided.
        ASSERT_TRUE(eventually(
            [&] {
                return log_.has(Level::Info, kAudioTarget, "=== CANCEL RECORDING COMPLETED ===") ||
                       log_.has(Level::Info, kAudioTarget, "Cancel ignored: the transcript is already being pasted");
            },
            kFlowDeadline));
        settle();

        EXPECT_EQ(app_.flow(), RecordingState::Idle);
        EXPECT_FALSE(app_.window_visible("pill"));
        EXPECT_FALSE(app_.escape_registered());
        EXPECT_EQ(app_.operations("key v down"), c.pasted ? 1u : 0u);
        const auto states = app_.announced_states();
        const bool claimed = std::find(states.begin(), states.end(), "error") != states.end();
        EXPECT_EQ(claimed, !c.pasted);
        // A cancelled paste's chain still ends on its own: then the clipboard holds what it held.
        ASSERT_TRUE(app_.clock().run_until([] { return !commands::TEXT_INSERTION_IN_PROGRESS.load(); }));
        EXPECT_EQ(app_.backend().clipboard_text(), c.pasted ? "typed late" : "");
        EXPECT_EQ(log_.has(Level::Info, kAudioTarget, "Cancel ignored: the transcript is already being pasted"),
                  c.pasted);
        log_.sink().clear();
    }
}

// A delayed reset belongs to its dictation: the pill of a failed transcription goes away at its
// time when the start that followed failed too, and stays while the newer recording runs.
TEST_F(DictationFlowTest, ThePillResetOfAFailedTranscriptionRunsWhenTheNextStartFailed) {
    struct Case {
        const char* name;
        bool next_start_fails;
    };
    for (const Case c : {Case{"the next start fails", true}, Case{"the next start records", false}}) {
        SCOPED_TRACE(c.name);
        app_.stt().script({FakeReply::json(503, ""), FakeReply::json(503, "")});
        start(speech_then_silence(1000ms, 200ms));
        play();
        stop();
        ASSERT_TRUE(app_.clock().run_until([&] { return app_.flow() == RecordingState::Error; }));
        ASSERT_TRUE(app_.window_visible("pill"));
        if (c.next_start_fails) {
            app_.capture().set_devices({}, std::nullopt);
            auto handle = app_.handle();
            EXPECT_FALSE(commands::start_recording(handle, false).ok());
        } else {
            start(speech_then_silence(10000ms, 0ms));
        }
        for (int i = 0; i < 30; ++i) app_.clock().advance(100ms);
        settle();
        EXPECT_EQ(app_.window_visible("pill"), !c.next_start_fails);
        EXPECT_EQ(app_.flow(), c.next_start_fails ? RecordingState::Error : RecordingState::Recording);
        cancel();
        app_.capture().set_devices({audio::ScriptedDevice(test_support::kMicName, {1, test_support::kMicRate, audio::SampleFormat::F32})}, 0);
    }
}

// A toast hides at its own time even when a new dictation has started meanwhile.
TEST_F(DictationFlowTest, AToastHidesAtItsTimeAfterANewDictationStarted) {
    // Nothing captured: the stop shows "recording-too-short" for 2 s.
    start(speech_then_silence(10000ms, 0ms));
    stop();
    ASSERT_TRUE(app_.window_visible("toast"));
    start(speech_then_silence(10000ms, 0ms));
    for (int i = 0; i < 21; ++i) app_.clock().advance(100ms);
    EXPECT_TRUE(eventually([&] { return !app_.window_visible("toast"); }, kFlowDeadline));
    EXPECT_EQ(app_.flow(), RecordingState::Recording);
    cancel();
}

// No input device at all: the start fails with the capture's error, the toast says so and the
// pill never shows a recording that cannot be.
// The microphone or the sound server goes away while the user speaks: the recording ends there
// without a stop, the toast tells why, and what was said until then is still pasted.
TEST_F(DictationFlowTest, AStreamThatEndsMidRecordingEndsItAtOnceTellsWhyAndPastesWhatWasHeard) {
    constexpr const char* kEnded = "The microphone stopped: the sound server went away";
    commands::follow_capture_failures(app_.handle());
    app_.capture().stream_error_after(99, kEnded);
    start(speech_then_silence(3000ms, 0ms));
    play_blocks(100);
    // Nobody stops it.
    ASSERT_TRUE(app_.clock().run_until([&] { return app_.flow() == RecordingState::Idle; }))
        << "the recording went on without its stream";
    settle();

    EXPECT_THAT(app_.announced_states(), ElementsAre("starting", "recording", "stopping", "transcribing", "idle"));
    EXPECT_THAT(app_.received("toast", "recording-error"), ElementsAre(fw::Json(kEnded)));
    EXPECT_THAT(app_.received("toast", "recording-too-short"), IsEmpty());
    const auto requests = app_.stt().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& uploaded = requests[0].parts.at(0).content;
    auto decoded = test::decode_mp3(std::vector<std::uint8_t>(uploaded.begin(), uploaded.end()));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GE(decoded.value().seconds(), 1.0) << "the second heard before the end was not uploaded whole";
    EXPECT_LT(decoded.value().seconds(), 1.1);
    EXPECT_EQ(app_.backend().clipboard_text(), "hello world");
    expect_at_rest();

    // The next dictation works as ever.
    app_.capture().stream_error_after(100000, kEnded);
    start(speech_then_silence(1000ms, 500ms));
    play();
    stop();
    settle();
    EXPECT_EQ(app_.stt().request_count(), 2u);
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
}

TEST_F(DictationFlowTest, AStartWithoutAnyInputDeviceFails) {
    app_.capture().set_devices({}, std::nullopt);
    auto handle = app_.handle();
    auto started = commands::start_recording(handle, false);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No input device available");
    EXPECT_THAT(app_.received("main", "recording-error"), ElementsAre(fw::Json("No microphone found")));
    EXPECT_EQ(app_.flow(), RecordingState::Error);
    EXPECT_FALSE(app_.window_visible("pill"));
    EXPECT_FALSE(recording());
    EXPECT_FALSE(app_.escape_registered());
}

// Quitting during a recording ends it first: the capture is closed and its threads are gone
// before the loop ends, the flow is back at Idle and the pill hidden.
TEST_F(DictationFlowTest, QuitEndsARunningRecordingBeforeTheLoopEnds) {
    start(speech_then_silence(10000ms, 0ms));
    play_blocks(10);
    auto handle = app_.handle();
    quit_app(handle);
    // Read without the main loop, which has ended.
    const auto done = app_.backend().oplog().entries();
    const auto exit_at = std::find(done.begin(), done.end(), "app.exit 0");
    ASSERT_NE(exit_at, done.end());
    EXPECT_NE(std::find(done.begin(), exit_at, escape_entry("shortcut.release")), exit_at);
    EXPECT_TRUE(app_.capture().wait_closed(std::chrono::seconds(1)));
    EXPECT_FALSE(recording());
    // Over as any recording that transcribes nothing.
    EXPECT_EQ(app_.flow(), RecordingState::Idle);
    EXPECT_FALSE(app_.window_visible("pill"));
}

// A recording started by a page and the hotkey are one dictation: the hotkey's press stops
// it, whether it comes while the page's start is still running or once the recording runs.
TEST_F(DictationFlowTest, TheHotkeyStopsARecordingAPageStarted) {
    app_.install_hotkeys();
    struct Case {
        const char* name;
        bool during_the_start;
    };
    for (const Case c : {Case{"once recording", false}, Case{"during the start", true}}) {
        SCOPED_TRACE(c.name);
        app_.capture().set_script(speech_then_silence(1000ms, 10000ms));
        const std::size_t requests = app_.stt().request_count();
        auto handle = app_.handle();
        std::optional<fw::Status> page_answer;
        std::optional<dictation::Dictations::Lock> held;
        if (c.during_the_start) held.emplace(app_.app_state().dictations->lock());
        auto page = app_.handle().spawn("start_recording", [&page_answer, handle]() mutable {
            page_answer = commands::start_recording(handle, false);
        });
        if (c.during_the_start) {
            ASSERT_TRUE(eventually([&] { return app_.decider().keys().starts_in_line() > 0; }));
            app_.press(DictationApp::recording_hotkey());
            held.reset();
        } else {
            ASSERT_TRUE(page.join());
            ASSERT_EQ(app_.flow(), RecordingState::Recording);
            ASSERT_TRUE(app_.capture().wait_streaming());
            play_blocks(60);
            app_.press(DictationApp::recording_hotkey());
        }
        ASSERT_TRUE(page.join());
        ASSERT_TRUE(page_answer && page_answer->ok());
        // The stop waits for the capture thread in real time; virtual time stands still meanwhile.
        ASSERT_TRUE(eventually(
            [&] { return app_.flow() == RecordingState::Transcribing || app_.flow() == RecordingState::Idle; },
            kFlowDeadline));
        settle();
        EXPECT_TRUE(app_.capture().wait_closed(std::chrono::seconds(5)));
        EXPECT_FALSE(recording());
        EXPECT_EQ(app_.flow(), RecordingState::Idle);
        EXPECT_FALSE(app_.escape_registered());
        EXPECT_THAT(app_.announced_states(), ::testing::Not(::testing::Contains("error")));
        // Once recording, the stop hands the audio to the service; during the start there was none.
        EXPECT_EQ(app_.stt().request_count(), requests + (c.during_the_start ? 0u : 1u));
        app_.backend().page("main")->clear_events();
    }
}


// ---- requests that meet

// Two stops of one recording (a page's and a hotkey's, at once): the second finds the dictation
// handed to its transcription and leaves it there, whether it lands before the transcription has
// begun or while its upload runs. The transcription ends its own way and says so.
TEST_F(DictationFlowTest, ASecondStopLeavesTheDictationToItsTranscription) {
    enum class Told { Pasted, Failure, Empty };
    struct Case {
        const char* name;
        bool while_uploading;
        std::vector<FakeReply> replies;
        Told told;
        std::vector<std::string> states;
    };
    const std::vector<std::string> failed = {"starting", "recording", "stopping", "transcribing", "error", "idle"};
    const std::vector<Case> cases = {
        {"before the transcription begins, a transcript", false, {}, Told::Pasted, kThroughTranscription},
        {"before the transcription begins, a failure",
         false,
         {FakeReply::json(503, ""), FakeReply::json(503, "")},
         Told::Failure,
         failed},
        {"during the upload, a transcript",
         true,
         {FakeReply::held(200, transcript_reply("hello world"))},
         Told::Pasted,
         kThroughTranscription},
        {"during the upload, a failure",
         true,
         {FakeReply::held(503, ""), FakeReply::json(503, "")},
         Told::Failure,
         failed},
        {"during the upload, no speech",
         true,
         {FakeReply::held(200, transcript_reply("   "))},
         Told::Empty,
         kThroughTranscription},
    };
    // The real transcription task, held back at its start until the second stop has run.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = true;
        void set(bool now) {
            {
                std::lock_guard held(mutex);
                open = now;
            }
            opened.notify_all();
        }
        void pass() {
            std::unique_lock held(mutex);
            opened.wait(held, [&] { return open; });
        }
    };
    auto gate = std::make_shared<Gate>();
    app_.handle().manage(std::make_shared<commands::TranscriptionLauncher>(commands::TranscriptionLauncher{
        [gate](fw::AppHandle app, dictation::Session session, std::vector<std::uint8_t> mp3, std::size_t kb) {
            gate->pass();
            test_support::transcription_task(std::move(app), std::move(session), std::move(mp3), kb);
        }}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.stt().script(c.replies);
        const std::size_t requests = app_.stt().request_count();
        const std::size_t notifications = app_.backend().notifications_shown().size();
        app_.backend().page("main")->clear_events();
        app_.backend().page("pill")->clear_events();
        app_.backend().oplog().clear();
        gate->set(c.while_uploading);
        start(speech_then_silence(1000ms, 200ms));
        play();
        stop();
        if (c.while_uploading) {
            ASSERT_TRUE(app_.stt().wait_for_requests(requests + 1));
            ASSERT_TRUE(eventually([&] { return app_.flow() == RecordingState::Transcribing; }, kFlowDeadline));
        } else {
            ASSERT_EQ(app_.flow(), RecordingState::Stopping);
        }
        stop();
        EXPECT_EQ(app_.flow(), c.while_uploading ? RecordingState::Transcribing : RecordingState::Stopping);
        EXPECT_TRUE(app_.escape_registered()) << "Escape stays the cancel key until the transcription is over";
        gate->set(true);
        app_.stt().release_held();
        settle();

        EXPECT_THAT(app_.announced_states(), ElementsAreArray(c.states));
        EXPECT_EQ(app_.operations("key v down"), c.told == Told::Pasted ? 1u : 0u);
        EXPECT_EQ(app_.backend().notifications_shown().size() - notifications, c.told == Told::Failure ? 1u : 0u);
        EXPECT_EQ(app_.stt().request_count() - requests, c.told == Told::Failure ? 2u : 1u);
        if (c.told == Told::Empty) {
            EXPECT_FALSE(app_.received("pill", "transcription-empty").empty());
        }
        EXPECT_FALSE(log_.any_contains("Transcription not started"));
        EXPECT_EQ(app_.flow(), RecordingState::Idle);
        EXPECT_FALSE(app_.window_visible("pill"));
        EXPECT_FALSE(recording());
        EXPECT_EQ(app_.operations(escape_entry("shortcut.grab")), 1u);
        EXPECT_EQ(app_.operations(escape_entry("shortcut.release")), 1u);
        EXPECT_FALSE(app_.escape_registered());
    }
}

// A hotkey's start and a page's race, and the hotkey is pressed again (or let go) while both
// are in line: the starts are decided in the order they came (the hotkey's records, the page's
// is refused), and the stop, in line behind them, stops the recording that won.
TEST_F(DictationFlowTest, AStopPressedWhileTwoStartsRaceStopsTheRecordingThatWon) {
    app_.install_hotkeys();
    const auto hotkey = DictationApp::recording_hotkey();
    for (const auto mode : {state::RecordingMode::Toggle, state::RecordingMode::PushToTalk}) {
        const bool toggle = mode == state::RecordingMode::Toggle;
        SCOPED_TRACE(toggle ? "toggle" : "push-to-talk");
        *app_.app_state().active_recording_mode->lock_ignoring_poison() = mode;
        auto& dictations = *app_.app_state().dictations;
        app_.capture().set_script(speech_then_silence(1000ms, 10000ms));
        const std::size_t streams = app_.capture().streams_built();
        auto handle = app_.handle();
        std::optional<fw::Status> page_answer;
        fw::TaskHandle page;
        {
            // Nothing is decided until every request below has arrived.
            const auto held = dictations.lock();
            app_.press(hotkey);
            ASSERT_EQ(app_.decider().keys().starts_in_line(), 1);
            page = app_.handle().spawn("start_recording", [&page_answer, handle]() mutable {
                page_answer = commands::start_recording(handle, false);
            });
            ASSERT_TRUE(eventually([&] { return app_.decider().keys().starts_in_line() == 2; }));
            if (toggle) {
                app_.press(hotkey);
            } else {
                app_.backend().release(hotkey);
            }
        }
        ASSERT_TRUE(page.join());
        ASSERT_TRUE(page_answer.has_value());
        EXPECT_EQ(page_answer->error(), commands::kCannotStartError);
        ASSERT_TRUE(eventually([&] { return app_.flow() == RecordingState::Idle && !recording(); }, kFlowDeadline));
        settle();
        EXPECT_TRUE(app_.capture().wait_closed(std::chrono::seconds(5)));
        EXPECT_EQ(app_.capture().streams_built(), streams + 1);
        EXPECT_FALSE(app_.escape_registered());
        EXPECT_TRUE(log_.any_contains("Stopping recording asked for during the start"));
        EXPECT_THAT(app_.announced_states(), ::testing::Not(::testing::Contains("error")));
        app_.backend().page("main")->clear_events();
    }
}

// A hotkey start refused right after a failed transcription (whose pill still shows the failure)
// moves the flow to Error with its own text, as any failed hotkey start does.
TEST_F(DictationFlowTest, AHotkeyStartRefusedAfterAFailedTranscriptionShowsError) {
    app_.install_hotkeys();
    const auto hotkey = DictationApp::recording_hotkey();
    for (const auto mode : {state::RecordingMode::Toggle, state::RecordingMode::PushToTalk}) {
        SCOPED_TRACE(mode == state::RecordingMode::Toggle ? "toggle" : "push-to-talk");
        *app_.app_state().active_recording_mode->lock_ignoring_poison() = mode;
        app_.sign_in();
        app_.stt().script({FakeReply::json(503, ""), FakeReply::json(503, "")});
        start(speech_then_silence(1000ms, 200ms));
        play();
        stop();
        ASSERT_TRUE(app_.clock().run_until([&] { return app_.flow() == RecordingState::Error; }));
        ASSERT_TRUE(app_.window_visible("pill"));
        app_.handle().try_state<commands::AuthState>()->replace_credentials({});
        app_.backend().page("main")->clear_events();

        app_.press(hotkey);
        ASSERT_TRUE(eventually([&] { return log_.any_contains("Error starting recording"); }, kFlowDeadline));
        ASSERT_TRUE(eventually([&] { return !app_.state_changes().empty() && app_.state_changes().back().at("state") == "error"; },
                               kFlowDeadline));
        const auto changes = app_.state_changes();
        EXPECT_EQ(changes.back(), (fw::Json{{"state", "error"}, {"error", commands::kInvalidCredentialsError}}));
        EXPECT_EQ(app_.flow(), RecordingState::Error);
        if (mode == state::RecordingMode::PushToTalk) app_.backend().release(hotkey);
        settle();
        // The failed transcription's pill reset still comes at its time.
        EXPECT_FALSE(app_.window_visible("pill"));
        EXPECT_EQ(app_.flow(), RecordingState::Idle);
    }
}

}  // namespace
}  // namespace tavrin
