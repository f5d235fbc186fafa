// Dictation as a user meets it: the real program on a desktop with a window manager, its
// hotkey pressed through XTest, spoken words on the microphone, the speech-to-text service on
// loopback, and the transcript typed into another application's focused entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Before the X headers that desk.hpp brings, whose Status macro would hide fw::Status.
#include "support/mp3_decode.hpp"

#include "e2e/desk.hpp"
#include "e2e/window_watch.hpp"
#include "framework/json.hpp"
#include "services/wake_word.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/required_service.hpp"

namespace tavrin::e2e {
namespace {

using test_support::FakeReply;
using test_support::OrchestratorReply;
using test_support::sse_event;

constexpr const char* kPillTitle = "Recording";
constexpr const char* kToastTitle = "Feedback";
constexpr const char* kMainTitle = "Tavrin";
constexpr const char* kStartedByHotkey = "Toggle: Starting recording via hotkey";
// A voice action as the service hears it, and as the user says it.
constexpr const char* kActionTranscript = "Hey Yix, add milk to my shopping list.";
constexpr const char* kActionSpoken = "hey yix, add milk to my shopping list";

// One event of the orchestrator's stream, sent after `delay`.
test_support::StreamPiece stream_event(const std::string& type, const std::string& members = "",
                                       std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return {"data: " + sse_event(type, members) + "\n\n", delay};
}

// Cases that fail because of a fault of the program, with the fault; each runs again once its
// fault is mended and its line here removed.
const std::map<std::string, std::string> kKnownFaults = {};

class DictationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (auto fault = kKnownFaults.find(name); fault != kKnownFaults.end()) GTEST_SKIP() << fault->second;
        if (const std::string problem = desk_.problem(); !problem.empty()) TAVRIN_SKIP_WITHOUT_SERVICE(problem);
        settings();
        desk_.start_tavrin();
        ASSERT_TRUE(app().wait_ready()) << diagnostics();
        // The program shows its main window at start; the user then turns to another application.
        ASSERT_TRUE(wait_window(kMainTitle, true)) << diagnostics();
        ASSERT_TRUE(desk_.open_entry()) << "the entry window never had the focus";
        watch_ =
            std::make_unique<WindowWatch>(desk_.desktop.display(), std::vector<std::string>{kPillTitle, kToastTitle});
    }

    // The settings the program finds at start; a case may change them.
    virtual void settings() {}

    TavrinProcess& app() { return *desk_.tavrin; }
    // The program's standard error and log tail, and where the keyboard focus was: a paste that
    // went elsewhere shows there.
    std::string diagnostics() {
        std::string focus = "\n--- focus ---\nactive window: " + desk_.x.active_window_title();
        if (desk_.entry) {
            focus += "; entry focused: " + std::string(desk_.entry->focused() ? "yes" : "no") + "; entry text: \"" +
                     desk_.entry->text() + "\"";
        }
        return app().diagnostics() + focus;
    }
    void press_hotkey() { desk_.x.tap(kRecordingHotkey); }
    // Every upload is answered with this transcript.
    void service_hears(const std::string& transcript) {
        desk_.stt.set_fallback(FakeReply::json(200, transcript_reply(transcript)));
    }
    // The text was logged after `from`; the program's words and the focus where it was not.
    ::testing::AssertionResult logged(const std::string& text, std::size_t from = 0,
                                      std::chrono::milliseconds timeout = 60s) {
        if (app().wait_log(text, from, timeout)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never logged: " << text << diagnostics();
    }
    // The entry shows the text.
    ::testing::AssertionResult pasted(const std::string& text) {
        if (desk_.entry->wait_text(text)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never pasted: " << text << diagnostics();
    }
    bool window_viewable(const char* title) {
        auto window = desk_.x.find_window(title);
        return window && desk_.x.viewable(*window);
    }
    // Where X shows the window; nothing while it is not on screen.
    std::optional<WindowGeometry> shown_geometry(const char* title) {
        auto window = desk_.x.find_window(title);
        return window && desk_.x.viewable(*window) ? desk_.x.geometry(*window) : std::nullopt;
    }
    bool wait_window(const char* title, bool viewable, std::chrono::milliseconds timeout = 30s) {
        return test::eventually([&] { return window_viewable(title) == viewable; }, timeout, kAskOthersEvery);
    }
    // Starts a recording by the hotkey and waits until the microphone is open.
    void start_recording() {
        const std::size_t from = app().mark();
        press_hotkey();
        ASSERT_TRUE(logged(kRecording, from));
        ASSERT_TRUE(logged("Audio stream started successfully", from));
    }
    void speak(const std::string& sentence) {
        const auto wav = desk_.speech.render(sentence);
        ASSERT_FALSE(wav.empty()) << "espeak-ng rendered nothing";
        ASSERT_TRUE(desk_.speech.play(wav)) << "paplay failed";
    }
    // Recording, speech, and the stop press.
    void dictate(const std::string& sentence) {
        start_recording();
        if (HasFatalFailure()) return;
        speak(sentence);
        press_hotkey();
    }
    // A dictation up to its upload at the service.
    void dictate_until_upload(const std::string& sentence) {
        dictate(sentence);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(desk_.stt.wait_for_requests(1, 60s)) << diagnostics();
    }
    void expect_back_at_rest() {
        EXPECT_TRUE(wait_window(kPillTitle, false)) << "the pill stays on screen";
        EXPECT_TRUE(test::eventually([&] { return !desk_.x.key_taken("Escape"); }, 10s, kAskOthersEvery))
            << "Escape stays grabbed";
        EXPECT_TRUE(app().child().running()) << diagnostics();
    }
    std::optional<PixelCensus> toast_census() {
        auto window = desk_.x.find_window(kToastTitle);
        return window ? desk_.x.census(*window) : std::nullopt;
    }
    // The tray's microphone submenu comes to list these labels (none: no submenu).
    ::testing::AssertionResult tray_offers(const std::vector<std::string>& labels,
                                           std::chrono::milliseconds timeout = 30s);
    void press_escape_twice() {
        desk_.x.tap({"Escape"});
        ASSERT_TRUE(logged("First ESC press detected"));
        desk_.x.tap({"Escape"});
    }

    Desk desk_;
    std::unique_ptr<WindowWatch> watch_;
};

TEST_F(DictationE2E, ToggleDictationPastesTheTranscriptIntoTheFocusedEntry) {
    service_hears("Meet me at noon.");
    EXPECT_FALSE(desk_.x.key_taken("Escape")) << "Escape is taken before any recording";

    start_recording();
    ASSERT_TRUE(wait_window(kPillTitle, true)) << diagnostics();
    EXPECT_TRUE(desk_.x.key_taken("Escape")) << "Escape is not grabbed while recording";
    speak("meet me at noon");

    const std::size_t from = app().mark();
    press_hotkey();
    ASSERT_TRUE(pasted("Meet me at noon."));
    ASSERT_TRUE(logged(kBackAtIdle, from));

    ASSERT_EQ(desk_.stt.request_count(), 1u);
    const auto request = desk_.stt.requests().front();
    EXPECT_EQ(request.path, "/api/transcribe");
    ASSERT_EQ(request.parts.size(), 1u);
    EXPECT_EQ(request.parts.front().name, "audio");
    EXPECT_GT(request.parts.front().content.size(), 4000u) << "a second of speech makes more MP3 than that";

    expect_back_at_rest();
    EXPECT_TRUE(desk_.entry->focused());
}

TEST_F(DictationE2E, SilenceAfterSpeechEndsTheCaptureAndTheNextPressTranscribesIt) {
    service_hears("Call the office.");
    start_recording();
    const std::size_t from = app().mark();
    speak("call the office");
    // Three seconds of quiet end the capture by themselves; the pill keeps showing the recording.
    ASSERT_TRUE(logged("reason: Silence", from, 30s));
    EXPECT_TRUE(window_viewable(kPillTitle));
    EXPECT_EQ(desk_.stt.request_count(), 0u);

    press_hotkey();
    ASSERT_TRUE(pasted("Call the office."));
    EXPECT_TRUE(logged("Recording stopped due to silence", from));
    EXPECT_TRUE(watch_->wait_shown(kToastTitle, 1, 10s)) << "no toast told the user why the recording ended";
    ASSERT_TRUE(logged(kBackAtIdle, from));
    expect_back_at_rest();
}

// ---- the microphones of the desktop's sound server

// The loudest 20 ms of an uploaded recording, as RMS in −1 … 1.
float loudest_in_upload(const std::string& mp3) {
    auto decoded = test::decode_mp3(std::vector<std::uint8_t>(mp3.begin(), mp3.end()));
    if (!decoded.ok()) return -1.0f;
    const auto& audio = decoded.value();
    const std::size_t window = static_cast<std::size_t>(std::max(1L, audio.rate / 50)) * std::max(1, audio.channels);
    double loudest = 0;
    for (std::size_t start = 0; start + window <= audio.samples.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += std::pow(audio.samples[i] / 32767.0, 2);
        loudest = std::max(loudest, std::sqrt(sum / static_cast<double>(window)));
    }
    return static_cast<float>(loudest);
}

// The labels of the tray's microphone submenu, "System Default" first; empty without one.
std::vector<std::string> tray_microphones(const FakeTrayWatcher& tray) {
    std::vector<std::string> labels;
    bool inside = false;
    for (const auto& entry : tray.menu()) {
        if (entry.label == "System Default") inside = true;
        if (inside && !entry.checked) break;
        if (!inside) continue;
        // A menu label doubles an underscore that is text, not a mnemonic; a host shows one.
        std::string shown;
        for (std::size_t i = 0; i < entry.label.size(); ++i) {
            shown += entry.label[i];
            if (entry.label[i] == '_' && i + 1 < entry.label.size() && entry.label[i + 1] == '_') ++i;
        }
        labels.push_back(shown);
    }
    return labels;
}

std::string joined(const std::vector<std::string>& labels) {
    std::string text;
    for (const auto& label : labels) text += "[" + label + "]";
    return text;
}

std::string tray_labels(const FakeTrayWatcher& tray) {
    std::vector<std::string> labels;
    for (const auto& entry : tray.menu()) labels.push_back(entry.label);
    return joined(labels);
}

// What the tray offers while the test desktop's sound server runs.
const std::vector<std::string> kServerMicrophones = {"System Default", DesktopSession::kHeadsetName,
                                                     DesktopSession::kWebcamName};

// The sound server is given back to the other cases however a case ends.
struct SoundServerBack {
    ~SoundServerBack() { (void)desktop.start_sound(); }
    DesktopSession& desktop;
};

::testing::AssertionResult DictationE2E::tray_offers(const std::vector<std::string>& labels,
                                                    std::chrono::milliseconds timeout) {
    if (test::eventually([&] { return tray_microphones(desk_.tray) == labels; }, timeout, 50ms)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the tray shows " << tray_labels(desk_.tray);
}

TEST_F(DictationE2E, TheTrayListsTheNamedMicrophonesAndADictationFromTheChosenOneHearsIt) {
    ASSERT_TRUE(tray_offers(kServerMicrophones))
        << "the tray offers other microphones than the sound server's sources";

    service_hears("Send the report.");
    std::size_t from = app().mark();
    ASSERT_TRUE(desk_.tray.click(DesktopSession::kWebcamName));
    ASSERT_TRUE(logged("Audio device successfully set to", from));

    from = app().mark();
    start_recording();
    EXPECT_TRUE(logged(std::string("AUDIO DEVICE SELECTED: ") + DesktopSession::kWebcamName, from));
    const auto wav = desk_.speech.render("send the report");
    ASSERT_TRUE(desk_.speech.play(wav, DesktopSession::kWebcamSink));
    press_hotkey();
    ASSERT_TRUE(pasted("Send the report."));
    ASSERT_EQ(desk_.stt.request_count(), 1u);
    EXPECT_GT(loudest_in_upload(desk_.stt.requests().front().parts.front().content), 0.01f)
        << "the chosen microphone's speech is not in the upload";
    expect_back_at_rest();
}

TEST_F(DictationE2E, ASoundServerThatDiesDuringARecordingIsToldAndWhatWasSaidIsStillPasted) {
    service_hears("Half a sentence.");
    start_recording();
    ASSERT_TRUE(wait_window(kPillTitle, true)) << diagnostics();
    speak("half a sentence");
    const std::size_t from = app().mark();
    SoundServerBack back{desk_.desktop};
    desk_.desktop.kill_sound();

    // Nobody presses anything: the end of the stream ends the recording.
    ASSERT_TRUE(logged("Stream error: The microphone stopped: the sound server went away", from, 30s));
    EXPECT_TRUE(watch_->wait_shown(kToastTitle, 1, 10s)) << "no toast told the user the microphone stopped";
    ASSERT_TRUE(pasted("Half a sentence."));
    ASSERT_TRUE(logged(kBackAtIdle, from));
    expect_back_at_rest();
    ASSERT_EQ(desk_.stt.request_count(), 1u);
    EXPECT_GT(loudest_in_upload(desk_.stt.requests().front().parts.front().content), 0.01f)
        << "what was said before the end was not uploaded";
}

TEST_F(DictationE2E, APressWhileTheSoundServerIsGoneFailsAtOnceAndTheNextAfterItsReturnPastes) {
    std::size_t from = app().mark();
    {
        SoundServerBack back{desk_.desktop};
        desk_.desktop.kill_sound();
        ASSERT_TRUE(tray_offers({}, 20s)) << "the tray still offers the microphones of a server that is gone";
        press_hotkey();
        ASSERT_TRUE(logged("Toggle: Error starting recording: No input device available", from, 30s));
        EXPECT_TRUE(watch_->wait_shown(kToastTitle, 1, 10s)) << "no toast told the user there is no microphone";
        EXPECT_EQ(app().count_log(kRecording, from), 0u) << "a recording of nothing was shown";
        EXPECT_FALSE(window_viewable(kPillTitle));
    }
    // Back: the lists come back by themselves and the next dictation works.
    ASSERT_TRUE(tray_offers(kServerMicrophones)) << "the tray did not list the microphones again";
    service_hears("Back again.");
    from = app().mark();
    dictate("back again");
    ASSERT_TRUE(pasted("Back again."));
    ASSERT_TRUE(logged(kBackAtIdle, from));
    expect_back_at_rest();
}

TEST_F(DictationE2E, NoSpeechTypesNothingAndTheFlowReturnsToIdle) {
    // A dictation without words: the service hears nothing in the recording.
    service_hears("[BLANK_AUDIO]");
    start_recording();
    const std::size_t from = app().mark();
    ASSERT_TRUE(desk_.speech.play(desk_.speech.silence(1500ms)));
    press_hotkey();
    ASSERT_TRUE(logged("Transcription returned empty", from));
    ASSERT_TRUE(logged(kBackAtIdle, from));
    expect_back_at_rest();
    EXPECT_EQ(desk_.stt.request_count(), 1u);
    EXPECT_EQ(desk_.entry->text(), "");
}

TEST_F(DictationE2E, TheServiceFailingTwiceNotifiesTheUserAndReturnsToIdle) {
    desk_.stt.script(
        {FakeReply::json(500, R"({"error":"overloaded"})"), FakeReply::json(500, R"({"error":"overloaded"})")});
    const std::size_t from = app().mark();
    dictate_until_upload("this will not work");
    ASSERT_TRUE(desk_.stt.wait_for_requests(2, 60s)) << "the failed upload was not tried again";
    ASSERT_TRUE(logged("Error -> Idle", from));
    EXPECT_TRUE(test::eventually([&] { return !desk_.notifications.seen().empty(); }, 10s, kAskOthersEvery))
        << "no desktop notification";
    EXPECT_TRUE(watch_->wait_shown(kToastTitle, 1, 10s)) << "no toast for the failure";
    expect_back_at_rest();
    EXPECT_EQ(desk_.stt.request_count(), 2u);
    EXPECT_EQ(desk_.entry->text(), "");
}

TEST_F(DictationE2E, EscapeTwiceWhileRecordingCancelsWithoutAnUpload) {
    start_recording();
    speak("never mind");
    const std::size_t from = app().mark();
    press_escape_twice();
    ASSERT_TRUE(logged("Second ESC press detected", from));
    ASSERT_TRUE(logged("-> Idle", from));
    expect_back_at_rest();
    EXPECT_EQ(desk_.stt.request_count(), 0u);
    EXPECT_EQ(desk_.entry->text(), "");
}

TEST_F(DictationE2E, EscapeTwiceWhileTranscribingDropsTheLateTranscript) {
    desk_.stt.script({FakeReply::held(200, transcript_reply("Too late."))});
    dictate_until_upload("too late");
    const std::size_t from = app().mark();
    press_escape_twice();
    ASSERT_TRUE(logged("Second ESC press detected", from));
    ASSERT_TRUE(logged("-> Idle", from));
    desk_.stt.release_held();
    // The held reply is let go: its upload was dropped with the cancel, or its text is thrown
    // away; it is never typed.
    EXPECT_TRUE(test::eventually(
        [&] {
            return app().count_log("Transcription cancelled", from) + app().count_log("discarding result", from) > 0;
        },
        30s, kAskOthersEvery))
        << diagnostics();
    expect_back_at_rest();
    EXPECT_EQ(desk_.stt.request_count(), 1u);
    EXPECT_EQ(desk_.entry->text(), "");
}

// A double Escape pressed as the stop runs and the transcript arrives (the service answers at
// once): a second press is never taken for a first one, and unless the paste's keystroke had
// begun, the paste is withdrawn. By when the presses are made: the first with the stop and the
// second once the recording is handed over, or both as the upload arrives.
class DoubleEscapeAtThePasteE2E : public DictationE2E {
protected:
    void double_escape(bool first_with_the_stop) {
        constexpr const char* kHandedOver = "Using Groq Whisper for transcription";
        desk_.stt.set_fallback(FakeReply::json(200, transcript_reply("Hello there.")));
        start_recording();
        speak("hello there");
        const std::size_t from = app().mark();
        press_hotkey();
        if (first_with_the_stop) {
            desk_.x.tap({"Escape"});
            ASSERT_TRUE(app().wait_log(kHandedOver, from)) << diagnostics();
        } else {
            ASSERT_TRUE(desk_.stt.wait_for_requests(1, 60s)) << diagnostics();
            desk_.x.tap({"Escape"});
        }
        desk_.x.tap({"Escape"});
        ASSERT_TRUE(app().wait_log("-> Idle", from)) << diagnostics();
        expect_back_at_rest();

        EXPECT_LE(app().count_log("First ESC press detected", from), 1u) << "a second press counted as a first";
        const bool cancelled = app().count_log("Second ESC press detected", from) == 1;
        // Escape acts from the recording to the paste, so a press made as the stop runs counts;
        // the second, made as soon as the recording is handed over, comes long before the
        // paste could end (the upload, the reply and the clipboard are still ahead of it).
        if (first_with_the_stop) {
            EXPECT_TRUE(cancelled) << "a press of the double Escape was lost";
        }
        // Escape is given back only after the paste: a first press seen before the paste began
        // has its second seen too.
        const auto first_seen = app().log().find("First ESC press detected", from);
        if (first_seen < app().log().find("=== PASTE CHAIN START ===", from)) {
            EXPECT_TRUE(cancelled) << "the second press of a double Escape before the paste was lost";
        }
        const bool pasting = app().count_log("Cancel ignored: the transcript is already being pasted", from) == 1;
        if (cancelled && !pasting) {
            EXPECT_EQ(desk_.entry->text(), "") << "pasted after a double Escape" << diagnostics();
        } else {
            EXPECT_TRUE(desk_.entry->wait_text("Hello there.")) << diagnostics();
        }
        std::printf("double Escape (%s): %s\n", first_with_the_stop ? "with the stop" : "at the upload",
                    cancelled ? (pasting ? "the paste had begun" : "cancelled") : "pasted");
    }
};

TEST_F(DoubleEscapeAtThePasteE2E, TheFirstPressWithTheStopAndTheSecondOnceHandedOver) { double_escape(true); }
TEST_F(DoubleEscapeAtThePasteE2E, BothPressesAsTheUploadArrives) { double_escape(false); }

TEST_F(DictationE2E, APressWhileTheServiceIsSlowStartsNothingAndTheTextArrivesOnce) {
    desk_.stt.script({FakeReply::held(200, transcript_reply("Slow but sure."))});
    dictate_until_upload("slow but sure");
    const std::size_t from = app().mark();
    press_hotkey();
    desk_.stt.release_held();
    ASSERT_TRUE(pasted("Slow but sure."));
    ASSERT_TRUE(logged(kBackAtIdle, from));
    EXPECT_EQ(app().count_log(kStartedByHotkey, from), 0u) << "a press during the transcription started a recording";
    EXPECT_EQ(desk_.stt.request_count(), 1u);
    EXPECT_EQ(desk_.entry->history(), std::vector<std::string>{"Slow but sure."});
    expect_back_at_rest();
}

TEST_F(DictationE2E, ASecondStartHandsOverToTheRunningProgramAndEnds) {
    TavrinProcess second(build_facts().tavrin_binary, desk_.home, desk_.desktop.environment(), "second");
    EXPECT_EQ(second.child().wait_exit(60s), 0) << second.err();
    EXPECT_TRUE(app().child().running()) << diagnostics();
    // The running program shows and focuses its main window. The second process ends once the
    // launch is handed over, which can be before the main window took the focus; the user turns
    // back to the entry only after it did, or the focus lands on the main window after the entry.
    EXPECT_TRUE(test::eventually([&] { return desk_.x.active_window_title() == kMainTitle; }, 30s, kAskOthersEvery))
        << "the hand-over did not focus the main window" << diagnostics();
    // The running program still takes dictation.
    service_hears("Still here.");
    ASSERT_TRUE(desk_.open_entry()) << diagnostics();
    dictate("still here");
    EXPECT_TRUE(pasted("Still here."));
}

TEST_F(DictationE2E, AWakePhraseAndACommandRunAsAnActionWhileTheToastShowsItsProgress) {
    service_hears(kActionTranscript);
    // The tool keeps running until the suite has seen the toast at work.
    OrchestratorReply reply;
    reply.pieces = {
        stream_event("response.created"),
        stream_event("response.mcp_call.in_progress", R"("call":{"name":"createTask","status":"in_progress"})"),
        stream_event("response.mcp_call.completed", R"("call":{"name":"createTask","status":"completed"})", 10min),
        stream_event("response.output_text.delta", R"("delta":"Added milk")"),
        stream_event("response.completed"),
    };
    desk_.orchestrator.script({reply});

    const std::size_t from = app().mark();
    dictate_until_upload(kActionSpoken);
    ASSERT_TRUE(desk_.orchestrator.wait_for_requests(1, 30s)) << diagnostics();
    const auto request = desk_.orchestrator.requests().front();
    EXPECT_EQ(request.path, "/aiComplete");
    const auto body = fw::Json::parse(request.body);
    EXPECT_EQ(body.at("query"), services::detect_wake_phrase(kActionTranscript).command.value());
    EXPECT_EQ(body.at("userId"), "e2e-user");
    EXPECT_EQ(body.at("businessId"), "e2e-business");
    EXPECT_EQ(body.at("accessToken"), "e2e-access-token");

    // The tool is running: the toast is on screen, the pill is gone.
    ASSERT_TRUE(logged(R"(-> ExecutingTool("createTask"))", from, 30s));
    EXPECT_TRUE(watch_->wait_shown(kToastTitle, 1, 10s)) << "no toast while the action runs";
    EXPECT_TRUE(wait_window(kToastTitle, true, 10s));
    EXPECT_TRUE(wait_window(kPillTitle, false, 10s)) << "the pill stays on screen during the action";
    // The page draws the running step: its dark bar with light text, no success mark yet.
    std::optional<PixelCensus> seen;
    EXPECT_TRUE(test::eventually(
        [&] {
            seen = toast_census();
            return seen && seen->dark > 100 && seen->light > 20;
        },
        20s, kAskOthersEvery))
        << "the toast shows no progress bar";
    if (seen) {
        EXPECT_EQ(seen->green, 0u) << "a success mark before the action ended";
    }

    desk_.orchestrator.release();
    ASSERT_TRUE(logged("[ACTION] Flow completed successfully: Added milk", from));
    EXPECT_TRUE(window_viewable(kToastTitle)) << "the toast went before the user could read the outcome";
    // The outcome replaces the progress: the success mark is drawn.
    EXPECT_TRUE(test::eventually(
        [&] {
            seen = toast_census();
            return seen && seen->green > 10;
        },
        3s, kAskOthersEvery))
        << "the toast never showed the success mark";
    ASSERT_TRUE(logged("State transition VALID: ExecutingAction -> Idle", from, 30s));
    EXPECT_TRUE(wait_window(kToastTitle, false, 10s)) << "the toast stays on screen after the action";
    EXPECT_LT(app().log().find("[ACTION] Flow completed successfully", from),
              app().log().find("State transition VALID: ExecutingAction -> Idle", from));

    EXPECT_EQ(app().count_log("e2e-access-token"), 0u) << "the access token was logged";
    EXPECT_EQ(desk_.orchestrator.requests().size(), 1u);
    EXPECT_EQ(desk_.stt.request_count(), 1u);
    EXPECT_EQ(desk_.entry->text(), "") << "the command was typed as dictation";
    expect_back_at_rest();
}

// Voice actions one after another, as a user gives them: each one's toast is centred just above
// the pill, the second and later ones too (a hidden toast used to come back where the window
// manager chose).
TEST_F(DictationE2E, EveryVoiceActionsToastIsShownJustAboveThePill) {
    service_hears(kActionTranscript);
    OrchestratorReply reply;
    reply.pieces = {
        stream_event("response.created"),
        stream_event("response.output_text.delta", R"("delta":"Added milk")"),
        stream_event("response.completed"),
    };
    constexpr std::size_t kActions = 2;
    desk_.orchestrator.script(std::vector<OrchestratorReply>(kActions, reply));
    for (std::size_t action = 1; action <= kActions; ++action) {
        const std::size_t from = app().mark();
        start_recording();
        std::optional<WindowGeometry> pill;
        ASSERT_TRUE(test::eventually([&] { return (pill = shown_geometry(kPillTitle)).has_value(); }, 10s,
                                     kAskOthersEvery))
            << "no pill while recording";
        speak(kActionSpoken);
        press_hotkey();
        ASSERT_TRUE(desk_.stt.wait_for_requests(action, 60s)) << diagnostics();
        std::optional<WindowGeometry> toast;
        const bool above = test::eventually(
            [&] {
                auto now = shown_geometry(kToastTitle);
                if (now) toast = now;
                return now && toast->x + toast->width / 2 == pill->x + pill->width / 2 &&
                       toast->y + toast->height == pill->y - 6;
            },
            20s, kAskOthersEvery);
        EXPECT_TRUE(above) << "pill at " << pill->x << "," << pill->y << "; toast "
                           << (toast ? std::to_string(toast->width) + "x" + std::to_string(toast->height) + " at " +
                                           std::to_string(toast->x) + "," + std::to_string(toast->y)
                                     : std::string("not shown"))
                           << "\n" << diagnostics();
        ASSERT_TRUE(logged("State transition VALID: ExecutingAction -> Idle", from, 30s));
        ASSERT_TRUE(wait_window(kToastTitle, false, 10s)) << "the toast stays on screen after the action";
    }
    expect_back_at_rest();
}

// A double Escape while the action's tool runs: the toast is told the action was cancelled,
// and nothing after that reports it as a failure.
TEST_F(DictationE2E, ADoubleEscapeDuringAnActionIsACancelAndNoFailure) {
    service_hears(kActionTranscript);
    OrchestratorReply reply;
    reply.pieces = {
        stream_event("response.created"),
        stream_event("response.mcp_call.in_progress", R"("call":{"name":"createTask","status":"in_progress"})"),
        stream_event("response.output_text.delta", R"("delta":"Adding")", 10min),
        stream_event("response.completed"),
    };
    desk_.orchestrator.script({reply});

    const std::size_t from = app().mark();
    dictate_until_upload(kActionSpoken);
    ASSERT_TRUE(logged(R"(-> ExecutingTool("createTask"))", from, 30s));
    ASSERT_TRUE(wait_window(kToastTitle, true, 10s)) << "no toast while the action runs";

    const std::size_t cancelled_from = app().mark();
    press_escape_twice();
    ASSERT_TRUE(logged("[ACTION] Cancelling active action", cancelled_from, 10s));
    ASSERT_TRUE(logged("State transition VALID: ExecutingAction -> Idle", cancelled_from, 30s));
    desk_.orchestrator.release();
    EXPECT_EQ(app().count_log("Emitted action-error event", cancelled_from), 0u) << diagnostics();
    EXPECT_EQ(app().count_log("[ACTION] Cancelling active action", cancelled_from), 1u);
    EXPECT_TRUE(wait_window(kToastTitle, false, 10s)) << "the toast stays on screen after the cancel";
    EXPECT_EQ(desk_.entry->text(), "") << "the command was typed as dictation";
    expect_back_at_rest();
}

// The first Escape during a voice action: its hint replaces the running step in the action's
// toast for a moment, the toast staying up, and the step comes back.
TEST_F(DictationE2E, TheFirstEscapeDuringAnActionShowsItsHintInTheActionsToast) {
    constexpr const char* kSpoken = "Hey Yix, add milk to my shopping list.";
    desk_.stt.set_fallback(FakeReply::json(200, transcript_reply(kSpoken)));
    const auto data = [](const std::string& event) { return "data: " + event + "\n\n"; };
    OrchestratorReply reply;
    reply.pieces = {
        {data(sse_event("response.created"))},
        {data(sse_event("response.mcp_call.in_progress", R"("call":{"name":"createTask","status":"in_progress"})"))},
        {data(sse_event("response.completed")), 10min},
    };
    desk_.orchestrator.script({reply});

    const std::size_t from = app().mark();
    dictate_until_upload("hey yix, add milk to my shopping list");
    ASSERT_TRUE(app().wait_log(R"(-> ExecutingTool("createTask"))", from, 30s)) << diagnostics();
    ASSERT_TRUE(wait_window(kToastTitle, true, 10s)) << "no toast while the action runs";
    // The step's white letters on the dark bar; the spinner beside them turns, so a read is
    // compared by its share of letters, not pixel for pixel. The hint is twice the step's length.
    // The step is read once the page has settled (its fade over): alike for half a second.
    const auto alike = [](const PixelCensus& seen, const PixelCensus& step) {
        return seen.light * 10 < step.light * 11 && seen.light * 11 > step.light * 10;
    };
    std::optional<PixelCensus> step;
    auto steady_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto seen = toast_census();
            const auto now = std::chrono::steady_clock::now();
            if (!seen || seen->dark < 100 || seen->light < 20 || !step || !alike(*seen, *step)) {
                step = seen;
                steady_since = now;
                return false;
            }
            return now - steady_since > 500ms;
        },
        20s, kAskOthersEvery))
        << "the toast never settled on its step";
    const std::size_t pressed_from = app().mark();
    desk_.x.tap({"Escape"});
    ASSERT_TRUE(app().wait_log("First ESC press detected", pressed_from, 10s)) << diagnostics();
    std::optional<PixelCensus> last;
    std::optional<PixelCensus> hint;
    EXPECT_TRUE(test::eventually(
        [&] {
            last = toast_census();
            if (last && last->light * 10 > step->light * 14) hint = last;
            return hint.has_value();
        },
        1s, kAskOthersEvery))
        << "the toast still shows the step after the first Escape: " << step->light << " light pixels before, "
        << (last ? std::to_string(last->light) : "no window") << " now";
    EXPECT_TRUE(window_viewable(kToastTitle)) << "the toast went away with the hint";
    // The hint's time over, the step's shorter text is back (compared with the hint: the bar's
    // old width is not always painted over at once).
    if (hint) {
        EXPECT_TRUE(test::eventually(
            [&] {
                last = toast_census();
                return last && last->light * 20 < hint->light * 17;
            },
            5s, kAskOthersEvery))
            << "the hint never went: " << hint->light << " light pixels with it, "
            << (last ? std::to_string(last->light) : "no window") << " now";
    }
    EXPECT_TRUE(window_viewable(kToastTitle));
    desk_.orchestrator.release();
    ASSERT_TRUE(app().wait_log("State transition VALID: ExecutingAction -> Idle", from, 30s)) << diagnostics();
    expect_back_at_rest();
}

// The user picks the mode in the tray menu, which saves it through the settings command.
class PushToTalkE2E : public DictationE2E {
protected:
    void SetUp() override {
        DictationE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(test::eventually([&] { return checked("Toggle") == true; }, 30s, kAskOthersEvery))
            << "the tray menu never showed the mode";
        ASSERT_TRUE(desk_.tray.click("Push-to-Talk")) << "no Push-to-Talk entry in the tray menu";
        ASSERT_TRUE(test::eventually([&] { return checked("Push-to-Talk") == true && checked("Toggle") == false; }, 30s,
                                     kAskOthersEvery))
            << menu_seen() << diagnostics();
        EXPECT_EQ(fw::Json::parse(test::read_file(desk_.home.store_folder() / "settings.json")).at("recording_mode"),
                  "push_to_talk");
    }
    std::string menu_seen() {
        std::string seen = "--- tray menu ---\n";
        for (const auto& entry : desk_.tray.menu()) {
            seen += entry.label + (entry.enabled ? "" : " (disabled)") +
                    (entry.checked ? (*entry.checked ? " [x]" : " [ ]") : "") + "\n";
        }
        return seen;
    }
    std::optional<bool> checked(const std::string& label) {
        for (const auto& entry : desk_.tray.menu()) {
            if (entry.label == label) return entry.checked;
        }
        return std::nullopt;
    }
};

TEST_F(PushToTalkE2E, HoldingTheHotkeyRecordsAndLettingGoPastes) {
    service_hears("Hold to talk.");
    const std::size_t from = app().mark();
    desk_.x.press(kRecordingHotkey);
    ASSERT_TRUE(logged(kRecording, from));
    ASSERT_TRUE(logged("Audio stream started successfully", from));
    EXPECT_TRUE(watch_->wait_shown(kPillTitle, 1, 10s)) << "no pill while the key is held";
    speak("hold to talk");
    EXPECT_EQ(desk_.stt.request_count(), 0u) << "uploaded while the key was still held";
    desk_.x.release(kRecordingHotkey);
    ASSERT_TRUE(pasted("Hold to talk."));
    EXPECT_GT(app().count_log("PTT: Stopping recording", from), 0u);
    ASSERT_TRUE(logged(kBackAtIdle, from));
    expect_back_at_rest();
}

}  // namespace
}  // namespace tavrin::e2e
