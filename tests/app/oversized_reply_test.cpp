// Replies from the speech-to-text service far too large to keep: a 100 MB error page and a
// 100 MB transcript end the dictation quickly with the user told, memory bounded and the log
// line cut; a transcript too long to be a dictation is refused rather than pasted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/transcription.hpp"
#include "framework/log.hpp"
#include "services/stt_api.hpp"
#include "state_fixture.hpp"
#include "support/case_name.hpp"
#include "support/dictation_app.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using test::CapturedLog;
using test_support::CaseName;
using test_support::DictationApp;
using test_support::FakeReply;
using test_support::PrintTo;
using ::testing::ElementsAre;

constexpr std::size_t kHundredMegabytes = 100'000'000;
constexpr const char* kAudioTarget = "tavrin_app_lib::commands::audio";

// Peak resident memory of this process since the last reset, in bytes.
std::size_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct OversizedCase {
    const char* name;
    FakeReply reply;
};

class OversizedReply : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(OversizedReply, EndsAtIdleWithTheUserToldMemoryBoundedAndTheLogLineCut) {
    CapturedLog log;
    DictationApp app;
    app.stt().set_fallback(GetParam().reply);
    app.show_window("pill");
    app.move_flow_to_stopping();
    const auto mp3 = test_support::short_recording_mp3();

    reset_peak_rss();
    const std::size_t before = peak_rss();
    app.spawn_transcription(mp3);
    // Bounded real time: the whole failure, the retry and the 2.5 s pill reset on virtual time.
    ASSERT_TRUE(app.clock().run_until([&] { return app.handle().runtime().running_tasks() == 0; }, 10s));
    const std::size_t grown = peak_rss() - before;

    EXPECT_EQ(app.flow(), RecordingState::Idle);
    EXPECT_THAT(app.announced_states().back(), "idle");
    EXPECT_EQ(app.backend().notifications_shown().size(), 1u);
    EXPECT_EQ(app.received("toast", "transcription-error").size(), 1u);
    EXPECT_EQ(app.operations("clipboard.set"), 0u);
    // Far below the body's size (a few MiB kept at most, sanitizer bookkeeping included).
    EXPECT_LT(grown, 64u * 1024 * 1024) << "peak grew by " << grown << " bytes";

    bool found = false;
    for (const auto& record : log.sink().records()) {
        EXPECT_LT(record.message.size(), 1200u) << record.target;
        if (record.target == kAudioTarget && record.message.rfind("STT API failed: ", 0) == 0) found = true;
    }
    EXPECT_TRUE(found);
    for (const auto& change : app.state_changes()) {
        if (change.at("error").is_string()) {
            EXPECT_LE(change.at("error").get<std::string>().size(), 1024u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, OversizedReply,
    ::testing::Values(OversizedCase{"ErrorPage",
                                    FakeReply::huge(500, "<html>", "x", kHundredMegabytes, "</html>", "text/html")},
                      OversizedCase{"Transcript", FakeReply::huge(200, R"({"text":")", "a", kHundredMegabytes,
                                                                  R"(","format_type":"plain","confidence":0.9})",
                                                                  "application/json")}),
    CaseName{});

TEST(LongTranscript, AboveTheLimitIsRefusedRatherThanPasted) {
    CapturedLog log;
    DictationApp app;
    const std::string too_long(services::kMaxTranscriptCharacters + 1, 'a');
    app.stt().set_fallback(FakeReply::json(200, test_support::transcript_reply(too_long)));
    app.show_window("pill");
    app.move_flow_to_stopping();
    app.spawn_transcription(test_support::short_recording_mp3());
    ASSERT_TRUE(app.clock().run_until([&] { return app.handle().runtime().running_tasks() == 0; }));

    EXPECT_EQ(app.operations("clipboard.set"), 0u);
    EXPECT_EQ(app.flow(), RecordingState::Idle);
    EXPECT_EQ(app.received("toast", "transcription-error").size(), 1u);
    EXPECT_TRUE(log.sink().contains("Transcript too long: 100001 characters (at most 100000)"));

    // At the limit it is still a dictation.
    DictationApp fits;
    const std::string longest(services::kMaxTranscriptCharacters, 'a');
    fits.stt().script({FakeReply::json(200, test_support::transcript_reply(longest))});
    fits.move_flow_to_stopping();
    fits.spawn_transcription(test_support::short_recording_mp3());
    ASSERT_TRUE(fits.clock().run_until([&] { return fits.handle().runtime().running_tasks() == 0; }));
    EXPECT_EQ(fits.backend().clipboard_text(), longest);
}

}  // namespace
}  // namespace tavrin
