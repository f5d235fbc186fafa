// The transcription task and the result task on the headless backend, against a fake
// speech-to-text service on loopback and stepped virtual time: a transcript pasted, blank
// transcripts, a service that fails twice, cancels and aborts, the wake phrase and failed pastes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/text.hpp"
#include "commands/transcription.hpp"
#include "commands/transcription_result.hpp"
#include "framework/log.hpp"
#include "state_fixture.hpp"
#include "support/case_name.hpp"
#include "support/dictation_app.hpp"
#include "support/flow_steps.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using test::CapturedLog;
using test_support::CaseName;
using test_support::DictationApp;
using test_support::FakeReply;
using test_support::PrintTo;
using test_support::transcript_reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// logged() and messages() read only records under this target; lines from other targets are not
// seen.
constexpr const char* kTarget = "tavrin_app_lib::commands::audio";
// Text the pill receives with transcription-empty whenever a transcript counts as blank.
constexpr const char* kEmptyNotice = "No speech detected - try speaking closer to the microphone";

// A Ctrl+V paste as it appears in the desktop operation log; the tests expect these four entries
// in this order after clipboard.set.
const std::vector<std::string> kPasteKeys = {"key Control_L down", "key v down", "key v up", "key Control_L up"};

// Each test builds a fresh DictationApp. log_ is declared before app_, so it is constructed first
// and destroyed last, and it captures for the app's whole lifetime.
class TranscriptionTest : public ::testing::Test {
protected:
    // With no url the DictationApp chooses its own default; FailingServiceTest passes one where
    // nothing listens.
    explicit TranscriptionTest(std::optional<std::string> stt_base_url = std::nullopt)
        : app_(std::make_unique<DictationApp>(std::move(stt_base_url))) {}

    // A recording being stopped, as stop_recording leaves it: pill on screen, flow at Stopping,
    // and nothing the pages received so far.
    void stop_a_recording() {
        app().show_window("pill");
        app().move_flow_to_stopping();
        (void)app().backend().drain();
        for (const char* label : {"main", "pill", "toast"}) app().backend().page(label)->clear_events();
        app().backend().oplog().clear();
    }

    // Only AbortTest keeps the returned handle; the other tests wait through settle().
    fw::TaskHandle transcribe() { return app().spawn_transcription(mp3_); }

    // Moves virtual time on until every task has ended.
    void settle() {
        // If run_until answers false, the test fails at this point instead of going on with tasks
        // still running.
        ASSERT_TRUE(app().clock().run_until([&] { return app().handle().runtime().running_tasks() == 0; }));
    }

    // The order in which the desktop saw these operations; an operation that is missing fails.
    void expect_in_order(const std::vector<std::string>& entries) {
        (void)app().backend().drain();
        // Each match moves the search start past itself, so the entries must appear in this order,
        // with other operations allowed in between. For example, with {"A","B"} and a log of [B,
        // A, C, B], A is found at 1, and B, searched from 2, is found at 3.
        const auto& oplog = app().backend().oplog();
        std::size_t from = 0;
        for (const auto& entry : entries) {
            auto at = oplog.index_of(entry, from);
            ASSERT_TRUE(at.has_value()) << entry << " missing (in order)";
            from = *at + 1;
        }
    }

    // The toast appeared and went again; the pill was hidden once, before or after that.
    void expect_toast_then_pill_hidden() {
        expect_in_order({"window.show toast", "window.hide toast"});
        // The pill's hide is counted rather than ordered, since it may fall before or after the
        // toast.
        EXPECT_EQ(app().operations("window.hide pill"), 1u);
    }

    void expect_nothing_pasted() {
        EXPECT_EQ(app().operations("clipboard.set"), 0u);
        EXPECT_EQ(app().operations("key v down"), 0u);
    }

    void expect_no_failure_report() {
        // A failure report would show up in three ways: a desktop notification, a
        // transcription-error on the toast, or the toast being shown. Each of the three is ruled
        // out.
        EXPECT_THAT(app().backend().notifications_shown(), IsEmpty());
        EXPECT_THAT(app().received("toast", "transcription-error"), IsEmpty());
        EXPECT_EQ(app().operations("window.show toast"), 0u);
    }

    bool logged(Level level, const std::string& message) const { return log_.has(level, kTarget, message); }
    std::vector<std::string> messages() const { return log_.messages(kTarget); }

    DictationApp& app() { return *app_; }

    CapturedLog log_;
    std::unique_ptr<DictationApp> app_;
    // Every test uploads these same bytes and later compares the request part with them byte for
    // byte.
    const std::vector<std::uint8_t> mp3_ = test_support::short_recording_mp3();
};

// ---- a kept transcript

struct KeptCase {
    const char* name;
    std::string transcript;
};

class KeptTranscriptTest : public TranscriptionTest, public ::testing::WithParamInterface<KeptCase> {};

// Exactly one request must reach /api/transcribe, with a single multipart part "audio" carrying
// the MP3 unchanged. The clipboard then gets the transcript as received, so surrounding spaces
// survive.
TEST_P(KeptTranscriptTest, IsUploadedOnceThenPastedAsReceivedAndTheFlowRests) {
    const auto& transcript = GetParam().transcript;
    app().stt().script({FakeReply::json(200, transcript_reply(transcript))});
    stop_a_recording();

    transcribe();
    settle();

    const auto requests = app().stt().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/transcribe");
    ASSERT_EQ(requests[0].parts.size(), 1u);
    EXPECT_EQ(requests[0].parts[0].name, "audio");
    EXPECT_EQ(requests[0].parts[0].content, std::string(mp3_.begin(), mp3_.end()));

    EXPECT_THAT(app().received("pill", "transcription-started"), ElementsAre(fw::Json(nullptr)));
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing", "idle"));
    EXPECT_EQ(app().backend().clipboard_text(), transcript);
    // Expected order: clipboard.set, then the four paste keys, then the pill hidden.
    auto paste_then_hide = kPasteKeys;
    paste_then_hide.insert(paste_then_hide.begin(), "clipboard.set");
    paste_then_hide.push_back("window.hide pill");
    expect_in_order(paste_then_hide);
    EXPECT_FALSE(app().window_visible("pill"));
    expect_no_failure_report();
    EXPECT_THAT(app().received("main", "transcription-complete"), IsEmpty());
    EXPECT_THAT(app().received("main", "paste-error"), IsEmpty());

    // The logged count is transcript.size(), a byte count. "  Grüße aus Köln  " logs 21 for its 18
    // characters, because ü, ß and ö take two bytes each.
    EXPECT_TRUE(logged(Level::Info, "STT API successful: " + std::to_string(transcript.size()) +
                                        " chars, format: plain, confidence: 0.90"));
    EXPECT_TRUE(logged(Level::Info, "Wake word detection: detected=false, has_command=false"));
    EXPECT_TRUE(logged(Level::Debug, "Text inserted at cursor successfully"));
    const auto lines = messages();
    // The size is in whole kilobytes rounded down; a 5000-byte recording would show "(4KB audio)".
    const std::string size_part = " (" + std::to_string(mp3_.size() / 1024) + "KB audio)";
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.starts_with("⏱️ TIMING: STT API call completed in ") && line.ends_with(size_part);
    }));
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.starts_with("⏱️ TIMING: Total pipeline completed in ");
    }));
}

// Each case's transcript must be pasted exactly as the service returned it.
INSTANTIATE_TEST_SUITE_P(Transcripts, KeptTranscriptTest,
                         ::testing::Values(KeptCase{"PlainWords", "hello world"},
                                           // Only the exact marker is blank.
                                           KeptCase{"MarkerWithLeadingSpace", " [BLANK_AUDIO]"},
                                           KeptCase{"WithSurroundingBlanks", "  Grüße aus Köln  "}),
                         CaseName{});

// The 503 answer is retried once. Only the second answer's text reaches the clipboard, it is
// pasted once, and no failure is reported.
TEST_F(TranscriptionTest, AFirstFailureIsRetriedAndOnlyTheSecondAnswerCounts) {
    app().stt().script({FakeReply::json(503, R"({"error":"busy","code":"SERVICE_UNAVAILABLE"})"),
                        FakeReply::json(200, transcript_reply("second time lucky"))});
    stop_a_recording();

    transcribe();
    settle();

    EXPECT_EQ(app().stt().request_count(), 2u);
    EXPECT_EQ(app().backend().clipboard_text(), "second time lucky");
    EXPECT_EQ(app().operations("key v down"), 1u);
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing", "idle"));
    expect_no_failure_report();
}

// The logged count is the byte size, 110 here (99 + 2 + 9). The preview holds only the 99 a's: it
// ends before the two-byte character instead of keeping half of it.
TEST_F(TranscriptionTest, TheDebugPreviewStopsBeforeACharacterThatTheLimitWouldSplit) {
    // 99 ASCII bytes, then "é" on bytes 100 and 101.
    const std::string transcript = std::string(99, 'a') + "\xC3\xA9" + " and more";
    app().stt().script({FakeReply::json(200, transcript_reply(transcript))});
    stop_a_recording();

    transcribe();
    settle();

    EXPECT_TRUE(
        logged(Level::Debug, "Final text (" + std::to_string(transcript.size()) + " chars): " + std::string(99, 'a')));
}

// ---- blank transcripts

class BlankTranscriptTest : public TranscriptionTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(BlankTranscriptTest, IsReportedToThePillAndTheFlowRestsOnlyWithTheDelayedReset) {
    app().stt().script({FakeReply::json(200, transcript_reply(GetParam().transcript))});
    stop_a_recording();

    transcribe();
    // The flow and the pill are checked right after the notice arrives, before settle() moves
    // virtual time on.
    ASSERT_TRUE(app().backend().page("pill")->wait_for_event("transcription-empty"));
    // Nothing moves the flow on before the delayed reset.
    EXPECT_EQ(app().flow(), RecordingState::Transcribing);
    EXPECT_TRUE(app().window_visible("pill"));
    const auto reported_at = app().clock().now();
    settle();

    EXPECT_THAT(app().received("pill", "transcription-empty"), ElementsAre(fw::Json(kEmptyNotice)));
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing", "idle"));
    // The move to idle comes at least 2.5 s of virtual time after the notice.
    EXPECT_GE(app().clock().now() - reported_at, 2500ms);
    EXPECT_FALSE(app().window_visible("pill"));
    expect_nothing_pasted();
    expect_no_failure_report();
    EXPECT_TRUE(logged(Level::Info, "Transcription returned empty - no speech detected"));
    // A blank transcript never reaches wake-word detection.
    EXPECT_FALSE(
        std::ranges::any_of(messages(), [](const std::string& line) { return line.starts_with("Wake word"); }));
}

// All four count as blank: nothing, ASCII whitespace, only Unicode space characters, or exactly
// the marker.
INSTANTIATE_TEST_SUITE_P(Transcripts, BlankTranscriptTest,
                         ::testing::Values(KeptCase{"Empty", ""}, KeptCase{"SpacesAndLineBreaks", "  \n\t \r\n"},
                                           KeptCase{"UnicodeSpaces", "\u3000\u00A0\u2003"},
                                           KeptCase{"BlankAudioMarker", "[BLANK_AUDIO]"}),
                         CaseName{});

// ---- a service that fails twice

struct FailureCase {
    const char* name;
    bool refused;  // nothing listens at the address
    FakeReply reply;
    const char* title;
    const char* body;
};

class FailingServiceTest : public TranscriptionTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // GetParam() is read in the constructor because the base url must be known when the app is
    // built. Only refused cases get an address where nothing listens.
    FailingServiceTest()
        : TranscriptionTest(GetParam().refused ? std::optional(test_support::refused_base_url()) : std::nullopt) {}
};

TEST_P(FailingServiceTest, OneNotificationOneToastThenErrorAndTheDelayedReset) {
    const auto& param = GetParam();
    // A fallback, unlike a script, answers every request with the same failing reply, so both
    // attempts fail.
    app().stt().set_fallback(param.reply);
    stop_a_recording();

    transcribe();
    settle();

    // When the connection is refused, no request reaches the fake, so its count tells nothing.
    if (!param.refused) {
        EXPECT_EQ(app().stt().request_count(), 2u);
    }
    ASSERT_EQ(app().backend().notifications_shown().size(), 1u);
    EXPECT_EQ(app().backend().notifications_shown()[0].title, param.title);
    EXPECT_EQ(app().backend().notifications_shown()[0].body, param.body);
    EXPECT_THAT(app().received("toast", "transcription-error"), ElementsAre(fw::Json(param.body)));

    const auto changes = app().state_changes();
    // Exactly three changes: transcribing, then error carrying the message, then idle after the
    // delayed reset.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].at("state"), "transcribing");
    EXPECT_EQ(changes[1].at("state"), "error");
    EXPECT_EQ(changes[2].at("state"), "idle");
    const std::string error = changes[1].at("error").get<std::string>();
    // The same error text, ending in the attempt count, must also appear in the error log line.
    EXPECT_THAT(error, ::testing::EndsWith("(after 2 attempts)"));
    EXPECT_TRUE(logged(Level::Error, "STT API failed: " + error));

    std::string title = param.title;
    // The toast's hide and the pill's reset fall due together; only each one's own order counts.
    expect_in_order({"notification.show " + title, "window.show toast", "window.hide toast"});
    // Only the pill's hide is ordered after the toast's show, since the toast hide and the pill
    // reset fall due together.
    expect_in_order({"window.show toast", "window.hide pill"});
    EXPECT_FALSE(app().window_visible("toast"));
    EXPECT_FALSE(app().window_visible("pill"));
    expect_nothing_pasted();
}

// Connection problems, including a 502 whose error text speaks of refusing to connect, give
// Connection Error. A 429 or a 500 gives Service Unavailable.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingServiceTest,
    ::testing::Values(FailureCase{"ConnectionRefused", true, {}, "Connection Error", "Check your internet connection"},
                      FailureCase{"ConnectionCutMidReply", false,
                                  FakeReply::close_mid_body(200, transcript_reply("lost words")), "Connection Error",
                                  "Check your internet connection"},
                      // The words decide, whatever the kind.
                      FailureCase{"ServiceCannotConnectUpstream", false,
                                  FakeReply::json(502, R"({"error":"upstream refused to connect","code":"UPSTREAM"})"),
                                  "Connection Error", "Check your internet connection"},
                      FailureCase{"RateLimited", false,
                                  FakeReply::json(429, R"({"error":"slow down","code":"RATE_LIMITED"})"),
                                  "Service Unavailable", "Transcription unavailable"},
                      FailureCase{"ServerError", false, FakeReply::json(500, R"({"error":"boom","code":"INTERNAL"})"),
                                  "Service Unavailable", "Transcription unavailable"}),
    CaseName{});

// ---- cancels

struct CancelCase {
    const char* name;
    // True raises the cancel before the task starts; false raises it while the reply is held back.
    bool before_upload;
    std::string transcript;
    // How many uploads the fake service should have seen.
    std::size_t requests;
    // The log line that tells what became of the recording.
    const char* outcome_line;
    // Whether the pill still gets transcription-empty despite the cancel.
    bool blank_notice;
};

class CancelTest : public TranscriptionTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, ACancelRequestDropsTheAudioOrTheTextButNotABlankNotice) {
    const auto& param = GetParam();
    // A held reply waits until release_held(), so a cancel can land while the upload is still in
    // flight.
    app().stt().script({FakeReply::held(200, transcript_reply(param.transcript))});
    stop_a_recording();

    // Raised before spawning: the task sees the flag and sends nothing.
    if (param.before_upload) app().app_state().dictations->raise_cancel();
    transcribe();
    if (!param.before_upload) {
        // The request must have arrived before the cancel is raised, and the reply is released
        // only after that. The answer therefore always comes back to a cancelled dictation.
        ASSERT_TRUE(app().stt().wait_for_requests(1));
        app().app_state().dictations->raise_cancel();
        app().stt().release_held();
    }
    settle();

    EXPECT_EQ(app().stt().request_count(), param.requests);
    EXPECT_TRUE(logged(Level::Info, param.outcome_line));
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing", "idle"));
    EXPECT_EQ(app().received("pill", "transcription-empty").size(), param.blank_notice ? 1u : 0u);
    expect_nothing_pasted();
    expect_no_failure_report();
    // The flag belongs to the cancel: the task only reads it.
    EXPECT_TRUE(app().app_state().dictations->cancel_raised());
}

// Cancelling before the upload sends nothing. Cancelling during it drops the words. Silence during
// it is still reported as blank, because the blank check comes first.
INSTANTIATE_TEST_SUITE_P(
    Points, CancelTest,
    ::testing::Values(CancelCase{"BeforeTheUpload", true, "never sent", 0, "Transcription cancelled", false},
                      CancelCase{"DuringTheUpload", false, "dropped words", 1,
                                 "Transcription completed but was cancelled, discarding result", false},
                      CancelCase{"DuringTheUploadOfSilence", false, "", 1,
                                 "Transcription returned empty - no speech detected", true}),
    CaseName{});

struct AbortCase {
    const char* name;
    FakeReply first_reply;
    // The abort comes while the retry waits (after the first reply) rather than mid-upload.
    bool in_retry_wait;
};

class AbortTest : public TranscriptionTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, AnAbortedTaskHasNoFurtherEffect) {
    app().stt().script({GetParam().first_reply});
    stop_a_recording();

    auto task = transcribe();
    // The first request must have reached the fake before the abort.
    ASSERT_TRUE(app().stt().wait_for_requests(1));
    if (GetParam().in_retry_wait) {
        // In the retry case, the abort also waits until the task sleeps in virtual time, after the
        // 503 has come back.
        ASSERT_TRUE(app().clock().wait_for_sleeper());
    }
    task.abort();
    // The join is given 10 s of real time.
    ASSERT_TRUE(task.join(10s));
    settle();

    EXPECT_TRUE(task.is_aborted());
    EXPECT_EQ(app().stt().request_count(), 1u);
    // What it did before the abort stays done; nothing follows.
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing"));
    EXPECT_EQ(app().flow(), RecordingState::Transcribing);
    expect_nothing_pasted();
    expect_no_failure_report();
    // An abort is not a cancel, so the cancel path's log line must be absent.
    EXPECT_FALSE(logged(Level::Info, "Transcription cancelled"));
}

INSTANTIATE_TEST_SUITE_P(Points, AbortTest,
                         ::testing::Values(AbortCase{"MidUpload", FakeReply::stall(), false},
                                           AbortCase{"DuringTheRetryWait", FakeReply::json(503, "{}"), true}),
                         CaseName{});

// ---- the result task

TEST_F(TranscriptionTest, TheWakePhraseAloneGetsAHintInsteadOfAPaste) {
    // The wake phrase with nothing after it gets an info toast instead of a paste.
    app().stt().script({FakeReply::json(200, transcript_reply("Hey Yix"))});
    stop_a_recording();

    transcribe();
    settle();

    EXPECT_TRUE(logged(Level::Info, "Wake word detection: detected=true, has_command=false"));
    EXPECT_TRUE(logged(Level::Info, "[ACTION] Wake word detected but no command provided"));
    EXPECT_THAT(app().received("toast", "info"), ElementsAre(fw::Json("Please provide a command after 'Hey Yix'")));
    expect_toast_then_pill_hidden();
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing", "idle"));
    expect_nothing_pasted();
}

struct ResultCase {
    const char* name;
    std::string transcript;
    bool detected;
    // Passed straight to the result task in place of the matcher's output, together with detected.
    std::optional<std::string> command;
    // The toast's kind and text, when one is expected.
    std::optional<std::pair<std::string, std::string>> toast;
    bool pasted;
};

class ResultTest : public TranscriptionTest, public ::testing::WithParamInterface<ResultCase> {};

// Skips the upload and runs the result task on the case's values. Each branch must end at idle,
// with the pill hidden exactly once.
TEST_P(ResultTest, EachBranchEndsWithTheFlowAtIdleAndThePillHidden) {
    const auto& param = GetParam();
    stop_a_recording();
    test_support::transition_state(app().handle(), RecordingState::Transcribing);
    // Main's events are cleared after the manual move to Transcribing, and the test then expects
    // only idle to be announced.
    app().backend().page("main")->clear_events();

    app().handle().spawn("handle_transcription_result",
                         [app = app().handle(), session = app().live_dictation(), param]() mutable {
                             test_support::handle_transcription_result(std::move(app), session, param.transcript,
                                                                       param.detected, param.command);
                         });
    settle();

    EXPECT_THAT(app().announced_states(), ElementsAre("idle"));
    EXPECT_FALSE(app().window_visible("pill"));
    EXPECT_EQ(app().operations("window.hide pill"), 1u);
    if (param.pasted) {
        EXPECT_EQ(app().backend().clipboard_text(), param.transcript);
        EXPECT_EQ(app().operations("key v down"), 1u);
    } else {
        expect_nothing_pasted();
    }
    if (param.toast) {
        EXPECT_THAT(app().received("toast", param.toast->first), ElementsAre(fw::Json(param.toast->second)));
        EXPECT_EQ(app().operations("window.show toast"), 1u);
    } else {
        EXPECT_EQ(app().operations("window.show toast"), 0u);
    }
}

// The matcher flag alone picks the branch. A command made only of spaces, including a Unicode one,
// is treated like no command.
INSTANTIATE_TEST_SUITE_P(
    Branches, ResultTest,
    ::testing::Values(
        ResultCase{"Dictation", "type this", false, std::nullopt, std::nullopt, true},
        // The matcher's flag decides, not the words.
        ResultCase{"DictationThatSoundsLikeACommand", "hey yix open it", false, std::nullopt, std::nullopt, true},
        ResultCase{"WakePhraseWithoutCommand", "hey yix", true, std::nullopt,
                   std::pair<std::string, std::string>{"info", "Please provide a command after 'Hey Yix'"}, false},
        ResultCase{"WakePhraseWithBlankCommand", "hey yix   ", true, std::string(" \t\u3000"),
                   std::pair<std::string, std::string>{"info", "Please provide a command after 'Hey Yix'"}, false}),
    CaseName{});

// ---- failed pastes

// The operation made to fail, and its error text.
using Fault = std::pair<std::string, std::string>;

struct PasteFailureCase {
    const char* name;
    // None: another insertion is running.
    std::optional<Fault> fault;
    // The error that insert_text answers.
    std::string error;
    // Every "paste-error" the pages hear, in order: the chain's own first when it got that far.
    std::vector<std::string> paste_errors;
};

class PasteFailureTest : public TranscriptionTest, public ::testing::WithParamInterface<PasteFailureCase> {
protected:
    // Resets the global flag that the AnotherInsertionRunning case sets, so it cannot reach later
    // tests, even when an assertion ends a test early.
    ~PasteFailureTest() override { commands::TEXT_INSERTION_IN_PROGRESS = false; }
};

TEST_P(PasteFailureTest, TheErrorTextChoosesTheToastAndTheFlowRestsAllTheSame) {
    const auto& param = GetParam();
    // Either the named desktop operation fails with the given text, or the global flag makes the
    // insertion find another one already running.
    if (param.fault) {
        app().backend().faults().fail(param.fault->first, param.fault->second);
    } else {
        commands::TEXT_INSERTION_IN_PROGRESS = true;
    }
    app().stt().script({FakeReply::json(200, transcript_reply("words to paste"))});
    stop_a_recording();

    transcribe();
    settle();

    EXPECT_TRUE(logged(Level::Error, "Failed to insert text: " + param.error));
    std::vector<fw::Json> expected;
    for (const auto& text : param.paste_errors) expected.emplace_back(text);
    // The whole sequence is compared. A keystroke failure sends two messages: the chain's own one,
    // then the result task's choice based on the error words.
    EXPECT_EQ(app().received("toast", "paste-error"), expected);
    // The toast is shown only once, even when two paste-error events arrive.
    EXPECT_EQ(app().operations("window.show toast"), 1u);
    expect_toast_then_pill_hidden();
    EXPECT_THAT(app().announced_states(), ElementsAre("transcribing", "idle"));
    EXPECT_FALSE(app().window_visible("pill"));
}

// In these cases, a keystroke error with lowercase "permission" or "accessibility" gets the
// grant-permission text. Clipboard failures always get "Paste failed", even one that mentions
// permission.
INSTANTIATE_TEST_SUITE_P(
    Errors, PasteFailureTest,
    ::testing::Values(
        // The clipboard never got the text: the toast does not claim it did.
        PasteFailureCase{"ClipboardHeld",
                         Fault{"clipboard.set", "held by another program"},
                         "Failed to set clipboard: held by another program",
                         {"Paste failed"}},
        PasteFailureCase{"ClipboardRefusedForPermission",
                         Fault{"clipboard.set", "no permission to own the selection"},
                         "Failed to set clipboard: no permission to own the selection",
                         {"Paste failed"}},
        PasteFailureCase{
            "AnotherInsertionRunning", std::nullopt, "Text insertion already in progress", {"Paste failed"}},
        // The text stays on the clipboard; the chain tells the pages, the result task the user.
        PasteFailureCase{"KeystrokeRefused",
                         Fault{"key.send", "no XTest"},
                         R"(Failed to paste: "no XTest")",
                         {"Paste failed - copied to clipboard", "Paste failed - text in clipboard"}},
        PasteFailureCase{"KeystrokeRefusedForPermission",
                         Fault{"key.send", "no permission to send keys"},
                         R"(Failed to paste: "no permission to send keys")",
                         {"Paste failed - copied to clipboard", "Text copied - grant permission to auto-paste"}},
        PasteFailureCase{"KeystrokeRefusedByAccessibility",
                         Fault{"key.send", "accessibility bridge is off"},
                         R"(Failed to paste: "accessibility bridge is off")",
                         {"Paste failed - copied to clipboard", "Text copied - grant permission to auto-paste"}},
        // The words are matched exactly: a capital letter makes another word.
        PasteFailureCase{"CapitalisedPermission",
                         Fault{"key.send", "Permission denied"},
                         R"(Failed to paste: "Permission denied")",
                         {"Paste failed - copied to clipboard", "Paste failed - text in clipboard"}}),
    CaseName{});

}  // namespace
}  // namespace tavrin
