// Steps of the dictation flow driven with their pieces alone, no application: the recording
// options cache on virtual time, and the hand-over's keeping of the transcription task.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "commands/audio.hpp"
#include "commands/recording_options.hpp"
#include "framework/runtime.hpp"
#include "support/log_capture.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
// Log target the audio commands write under; every log check below pairs it with a level and an
// exact message.
constexpr const char* kAudio = "tavrin_app_lib::commands::audio";

// Fixture that drives load_recording_config through a source made of a virtual clock, one shared
// cache cell and a counting open hook, so a test can move time and make the store fail.
class RecordingConfigPiecesTest : public ::testing::Test {
protected:
    // A fresh source is built for each load, but all of them share the same clock and cache, so an
    // entry cached by one load is seen by the next; the hook counts every open and fails with
    // open_error_ when it is set.
    commands::RecordingConfigSource source() {
        return {*clock_, cache_, [this]() -> fw::Status {
                    ++opens_;
                    if (open_error_) return fw::err(*open_error_);
                    return {};
                }};
    }
    // Reads the cache under its lock and gives the entry's created_at, or nullopt when nothing is
    // cached.
    std::optional<fw::Clock::time_point> cached_at() const {
        return cache_.read([](const std::optional<state::CachedRecordingConfig>& entry) {
            return entry ? std::optional(entry->created_at) : std::nullopt;
        });
    }

    std::shared_ptr<fw::VirtualClock> clock_ = std::make_shared<fw::VirtualClock>();
    fw::RwLock<std::optional<state::CachedRecordingConfig>> cache_;
    int opens_ = 0;
    std::optional<std::string> open_error_;
    CapturedLog log_;
};

// Traces the 300 s limit: at 299 s the entry is reused with no open, and at exactly 300 s it
// counts as stale, so the store is opened again and the new entry is stamped first_read + 300s.
TEST_F(RecordingConfigPiecesTest, ReadOnceThenCachedUntilFiveMinutesOld) {
    const auto first_read = clock_->now();
    auto config = commands::load_recording_config(source());
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_TRUE(config.value().show_pill);
    EXPECT_EQ(opens_, 1);
    EXPECT_EQ(cached_at(), first_read);
    EXPECT_TRUE(log_.has(Level::Debug, kAudio, "Recording config cached successfully"));

    clock_->advance(299s);
    ASSERT_TRUE(commands::load_recording_config(source()).ok());
    EXPECT_EQ(opens_, 1);
    EXPECT_TRUE(log_.has(Level::Debug, kAudio, "Using cached recording config (age: 299.000s)"));
    EXPECT_EQ(cached_at(), first_read);

    // Brings the age to exactly 300 s, the first age that is not reused.
    clock_->advance(1s);
    ASSERT_TRUE(commands::load_recording_config(source()).ok());
    EXPECT_EQ(opens_, 2);
    EXPECT_TRUE(log_.has(Level::Debug, kAudio, "Recording config cache is stale, will reload"));
    EXPECT_EQ(cached_at(), first_read + 300s);
}

// A store that fails to open is reported as "Configuration error: " followed by the hook's
// message, and the cache stays empty.
TEST_F(RecordingConfigPiecesTest, AStoreThatWillNotOpenIsAConfigurationErrorAndCachesNothing) {
    open_error_ = "disk gone";
    auto config = commands::load_recording_config(source());
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "Configuration error: disk gone");
    EXPECT_EQ(cached_at(), std::nullopt);
    EXPECT_TRUE(log_.has(Level::Error, kAudio, "Failed to load recording config: disk gone"));

    // The next start tries the store again.
    open_error_.reset();
    ASSERT_TRUE(commands::load_recording_config(source()).ok());
    // Two opens, because the failed attempt was counted too.
    EXPECT_EQ(opens_, 2);
}

TEST(TranscriptionHandOverPieces, ANewerTaskAbortsTheOneItReplaces) {
    fw::Runtime runtime{std::make_shared<fw::VirtualClock>()};
    dictation::Dictations dictations;
    // Sleeps an hour of virtual time, and this clock is never advanced, so the task ends only by
    // being aborted.
    const auto waiting = [&runtime] { fw::this_task::sleep(runtime, std::chrono::hours(1)); };

    auto older = runtime.spawn("transcription_task", waiting);
    dictations.keep_transcription(older);
    EXPECT_FALSE(older.is_aborted());

    auto newer = runtime.spawn("transcription_task", waiting);
    // Keeping a second handle aborts the one already kept.
    dictations.keep_transcription(newer);
    ASSERT_TRUE(older.join());
    EXPECT_TRUE(older.is_aborted());
    EXPECT_FALSE(newer.is_aborted());

    // It holds the newer task: a cancel takes it out and aborts it.
    auto taken = dictations.take_transcription();
    ASSERT_TRUE(taken.has_value());
    taken->abort();
    // Taking the task empties the slot, so nothing is left kept once the cancel has it.
    EXPECT_FALSE(dictations.kept_transcription().has_value());
    ASSERT_TRUE(newer.join());
    EXPECT_TRUE(newer.is_aborted());
}

}  // namespace
}  // namespace tavrin::test
