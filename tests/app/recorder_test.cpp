// The recorder on a scripted capture library and virtual time: sample conversion, the silence,
// no-speech and size rules that end a capture by itself, how a stop reports the end, the MP3
// made while the capture runs, the stop time-out, discarding, device choice and the failures of
// the library.
#include "audio/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numbers>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mp3_encoder.hpp"
#include "support/eventually.hpp"
#include "support/scripted_capture.hpp"
#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "state_fixture.hpp"

namespace tavrin::audio {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;
using test::CapturedLog;
using test::eventually;
using Kind = RecordingOutcome::Kind;

// Log target under which the recorder's messages are written; `CapturedLog::has` and `messages`
// filter on it, so a renamed target would make every log expectation here fail.
constexpr const char* kTarget = "tavrin_app_lib::audio::recorder";
// One block is 160 samples, which is 320 bytes of 16-bit PCM; the size-limit test builds its limit
// from this figure.
constexpr std::size_t kBlockSamples = 160;  // 10 ms at 16 kHz mono
// Virtual time moved per block in `play`; it matches the block's length, so block n arrives at n ×
// 10 ms. For example, the 401st block lands at 4.01 s.
constexpr auto kBlockTime = 10ms;

// A block of one repeated value, so its RMS is just |value| / 32767.
std::vector<std::int16_t> block_of(std::int16_t value) { return std::vector<std::int16_t>(kBlockSamples, value); }
// RMS 3000 / 32767 ≈ 0.09: speech.
std::vector<std::int16_t> loud() { return block_of(3000); }
// RMS 50 / 32767 ≈ 0.0015: room noise.
std::vector<std::int16_t> quiet() { return block_of(50); }

// Copies the same block `count` times; an `int16_t` vector makes each a 16-bit block.
std::vector<ScriptedBlock> repeat(const std::vector<std::int16_t>& block, std::size_t count) {
    return std::vector<ScriptedBlock>(count, ScriptedBlock(block));
}
// Takes `a` by value, appends `b` to it and returns it, so neither argument's caller is changed.
std::vector<ScriptedBlock> concat(std::vector<ScriptedBlock> a, const std::vector<ScriptedBlock>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keeps what each recording's MP3 stream was fed, as one call per finished stream, and how much
// had been fed at each moment; a finished stream answers a fixed MP3 or a set error.
struct FakeEncoder {
    // One finished stream's record: every sample it was fed, with the rate and channel count the
    // recorder opened it with.
    struct Call {
        std::vector<std::int16_t> samples;
        std::uint32_t sample_rate;
        std::uint16_t channels;
    };
    // Guards `calls`, `error` and `fed` between the thread that feeds streams and the test thread
    // that reads `count()` and `fed_so_far()`.
    std::mutex mutex;
    std::vector<Call> calls;
    // When set, each `finish` still records its call and then answers this error instead of bytes.
    std::optional<std::string> error;
    // Values fed to all streams so far, finished or not.
    std::size_t fed = 0;

    // A fake `Mp3Stream` handed out by the factory from `function()`; it stores its samples and
    // writes back to its owner only through the owner's lock.
    class Stream final : public Mp3Stream {
    public:
        // Starts with no samples and remembers the rate and channels that the recorder asked for.
        Stream(FakeEncoder& owner, std::uint32_t rate, std::uint16_t channels)
            : owner_(owner), call_{{}, rate, channels} {}
        // `call_` belongs to this stream alone and needs no lock; only the shared running total
        // `fed` is updated under the owner's mutex. It never fails.
        fw::Status encode(std::span<const std::int16_t> samples) override {
            call_.samples.insert(call_.samples.end(), samples.begin(), samples.end());
            std::lock_guard lock(owner_.mutex);
            owner_.fed += samples.size();
            return {};
        }
        // Pushes a copy of the call, so `calls` counts finished streams only. The bytes end with
        // the low byte of the sample count; for 401 blocks, 64160 & 0xFF = 0xA0. Tests can
        // therefore see that the MP3 came from the right number of samples.
        fw::Result<Mp3Bytes> finish() override {
            std::lock_guard lock(owner_.mutex);
            owner_.calls.push_back(call_);
            if (owner_.error) return fw::err(*owner_.error);
            return Mp3Bytes{0xFF, 0xFB, 0x90, 0x00, static_cast<std::uint8_t>(call_.samples.size() & 0xFF)};
        }

    private:
        FakeEncoder& owner_;
        Call call_;
    };

    // The factory captures `this`, so the FakeEncoder must outlive the recorder that uses it; each
    // call opens a fresh Stream with an empty call.
    Mp3Encoder function() {
        return [this](std::uint32_t rate, std::uint16_t channels) -> fw::Result<std::unique_ptr<Mp3Stream>> {
            return std::unique_ptr<Mp3Stream>(std::make_unique<Stream>(*this, rate, channels));
        };
    }
    // Locked read of how many streams have finished.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Locked read of the running total of values fed, which counts streams that have not finished
    // yet.
    std::size_t fed_so_far() {
        std::lock_guard lock(mutex);
        return fed;
    }
};

// Fixture: one virtual clock drives a scripted capture, and the recorder is built lazily on top of
// them with the fake encoder.
class RecorderTest : public ::testing::Test {
protected:
    // Default library state: a single mono 16 kHz 16-bit device at index 0, which is the default.
    // Tests that need another format call `set_devices` again before starting.
    RecorderTest() { capture->set_devices({ScriptedDevice{"Built-in Microphone", {1, 16000, SampleFormat::I16}}}, 0); }
    // Dropping a recording recorder detaches its capture thread, which would log into (and use the
    // encoder of) whatever test runs next in this process.
    ~RecorderTest() override {
        // The stop's result is ignored; `recorder` is null when the test never made one.
        if (recorder) (void)recorder->stop_recording();
    }

    void make_recorder(RecorderOptions options = {}) {
        // Replaces any earlier recorder, which is destroyed here. Loops call this only after that
        // recorder was stopped.
        recorder = std::make_unique<AudioRecorder>(capture, encoder.function(), clock, options);
    }

    // Starts a capture and waits until its stream runs (so the detector's start is "now").
    void start(std::optional<std::string> device = std::nullopt, bool fast_timeout = false) {
        // Lazy creation keeps a recorder that the test built itself with custom options.
        if (!recorder) make_recorder();
        ASSERT_TRUE(recorder->start_recording(std::move(device), fast_timeout).ok());
        // Waits until the scripted stream runs, so virtual time advanced afterwards counts from
        // the capture's start.
        ASSERT_TRUE(capture->wait_streaming());
    }

    // Moves virtual time on block by block; each block must arrive.
    void play(std::size_t blocks, std::chrono::nanoseconds block_time = kBlockTime) {
        for (std::size_t i = 0; i < blocks; ++i) {
            // The target is taken before the clock moves, so each advance must release exactly one
            // more block. A fatal assertion here returns only from `play`.
            const std::size_t expected = capture->delivered() + 1;
            clock->advance(block_time);
            ASSERT_TRUE(capture->wait_delivered(expected)) << "block " << expected << " did not arrive";
        }
    }

    bool capture_ended_by_itself() {
        // Polls until the capture's thread has ended it, with `eventually`'s default wait.
        return eventually([this] { return !recorder->is_recording(); });
    }

    // Declared before `capture` because the capture is constructed with this clock.
    std::shared_ptr<fw::VirtualClock> clock = std::make_shared<fw::VirtualClock>();
    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>(clock);
    // Declared before `recorder`, so members are destroyed in reverse order and the recorder,
    // whose factory refers to this encoder, goes first.
    FakeEncoder encoder;
    std::unique_ptr<AudioRecorder> recorder;
};

// ---- conversion --------------------------------------------------------------------------

TEST(RecorderConversion, EachStreamFormatGivesTheFloatAndSixteenBitViews) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        ScriptedBlock input;
        std::vector<float> floats;
        std::vector<std::int16_t> pcm;
    };
    // Expected views traced. I16 divides by 32767, so -32768 gives slightly below -1. U16
    // subtracts 32768 and divides by 32768: 40000 gives 7232. For F32, the 16-bit view scales by
    // 32767, cuts toward zero and clamps to ±32767: 0.5 gives 16383, -0.99999 gives -32766, 1.5
    // gives 32767 and -2 gives -32767.
    const std::vector<Case> cases = {
        {"I16",
         std::vector<std::int16_t>{0, 32767, -32768, 1234},
         {0.0f, 1.0f, -32768.0f / 32767.0f, 1234.0f / 32767.0f},
         {0, 32767, -32768, 1234}},
        {"U16",
         std::vector<std::uint16_t>{0, 32768, 65535, 40000},
         {-1.0f, 0.0f, 32767.0f / 32768.0f, 7232.0f / 32768.0f},
         {-32768, 0, 32767, 7232}},
        {"F32",
         std::vector<float>{0.0f, 0.5f, 1.5f, -2.0f, -0.99999f, 1.0f, -1.0f},
         {0.0f, 0.5f, 1.5f, -2.0f, -0.99999f, 1.0f, -1.0f},
         {0, 16383, 32767, -32767, -32766, 32767, -32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `std::visit` picks the variant's sample type, so the span built from it tells
        // `InputBlock` which format it carries.
        const BlockViews views = std::visit(
            [](const auto& samples) {
                using Sample = typename std::decay_t<decltype(samples)>::value_type;
                return convert_block(InputBlock(std::span<const Sample>(samples)));
            },
            c.input);
        // Exact float equality: the float view of F32 input passes through unchanged, out-of-range
        // values included.
        EXPECT_EQ(views.floats, c.floats);
        EXPECT_EQ(views.pcm, c.pcm);
    }
    // NaN keeps its float view (the RMS decides) and is silence in the recording.
    const std::vector<float> with_nan{nan};
    // NaN comes in as a single float block.
    const BlockViews views = convert_block(InputBlock(std::span<const float>(with_nan)));
    EXPECT_TRUE(std::isnan(views.floats[0]));
    EXPECT_EQ(views.pcm, std::vector<std::int16_t>{0});
}

TEST_F(RecorderTest, EveryStreamFormatIsRecordedAsSixteenBitPcm) {
    struct Case {
        SampleFormat format;
        ScriptedBlock block;
        std::vector<std::int16_t> pcm;
    };
    // Each format lands on the same 16-bit values. For U16, 52768 − 32768 = 20000. For F32, 0.25 ×
    // 32767 = 8191.75 gives 8191 and 0.61036 × 32767 ≈ 19999.7 gives 19999, while NaN becomes 0.
    const std::vector<Case> cases = {
        {SampleFormat::I16,
         std::vector<std::int16_t>{-32768, -1, 0, 1, 32767, 20000},
         {-32768, -1, 0, 1, 32767, 20000}},
        {SampleFormat::U16,
         std::vector<std::uint16_t>{0, 32767, 32768, 32769, 65535, 52768},
         {-32768, -1, 0, 1, 32767, 20000}},
        {SampleFormat::F32,
         std::vector<float>{-1.0f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f, 0.61036f},
         {-32767, 32767, -32767, 0, 8191, 19999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sample_format_name(c.format));
        // Each case swaps in a stereo 48 kHz device in the case's format; the previous case's
        // recorder was already stopped, so `make_recorder` can replace it.
        capture->set_devices({ScriptedDevice{"Stereo Mic", {2, 48000, c.format}}}, 0);
        capture->set_script({c.block});
        make_recorder();
        start();
        play(1, 1ms);  // three frames at 48 kHz
        auto outcome = recorder->stop_recording();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome.value().kind, Kind::Stopped);
        EXPECT_EQ(outcome.value().samples, c.pcm);
        EXPECT_EQ(outcome.value().sample_rate, 48000u);
        EXPECT_EQ(outcome.value().channels, 2u);
        // Read without the encoder's lock, which relies on the stop having finished the stream
        // first.
        ASSERT_FALSE(encoder.calls.empty());
        EXPECT_EQ(encoder.calls.back().samples, c.pcm);
        EXPECT_EQ(encoder.calls.back().sample_rate, 48000u);
        EXPECT_EQ(encoder.calls.back().channels, 2u);
        // `last_stream` records what the recorder asked the library for: the device's own format,
        // channel count and rate, unchanged.
        EXPECT_EQ(capture->last_stream()->format, c.format);
        EXPECT_EQ(capture->last_stream()->config.channels, 2u);
        EXPECT_EQ(capture->last_stream()->config.sample_rate, 48000u);
    }
}

// ---- silence rules -----------------------------------------------------------------------

TEST(SilenceDetectorRules, SpeechSilenceAndNoSpeechLimitsAreStrict) {
    using Reason = std::optional<StopReason>;
    // One observation: milliseconds since the detector's start, the block's RMS and the verdict
    // expected at that moment.
    struct Step {
        int at_ms;
        float rms;
        Reason expected;
    };
    struct Case {
        const char* name;
        bool fast_timeout;
        std::vector<Step> steps;
    };
    // Levels chosen on either side of `kVoiceThreshold`: the first counts as speech, the second as
    // quiet.
    const float speech = 0.05f;
    const float quiet = 0.001f;
    // The limits are strict. After speech at 1000 ms, quiet at 4000 ms (exactly 3 s later) does
    // not stop, but 4001 ms does, and the verdict holds at 4500. Speech at 3500 ms restarts the
    // count, so stopping comes at 6501. Speech at 3050 ms disables the 5 s no-speech rule, and
    // silence ends it at 6051 = 3050 + 3001.
    const std::vector<Case> cases = {
        {"silence after speech, limit strictly more than 3 s",
         false,
         {{1000, speech, {}},
          {3999, quiet, {}},
          {4000, quiet, {}},
          {4001, quiet, StopReason::Silence},
          {4500, quiet, StopReason::Silence}}},
        {"a loud block starts the silence anew",
         false,
         {{500, speech, {}},
          {3400, quiet, {}},
          {3500, speech, {}},
          {6500, quiet, {}},
          {6501, quiet, StopReason::Silence}}},
        {"RMS equal to the threshold is quiet",
         true,
         {{1000, kVoiceThreshold, {}}, {5000, kVoiceThreshold, {}}, {5001, kVoiceThreshold, StopReason::NoSpeech}}},
        {"no speech never stops without the fast time-out", false, {{5001, quiet, {}}, {60000, quiet, {}}}},
        {"speech turns the no-speech rule off",
         true,
         {{100, speech, {}},
          {3000, quiet, {}},
          {3050, speech, {}},
          {5001, quiet, {}},
          {6051, quiet, StopReason::Silence}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh detector started at the clock's zero point, so the step times
        // are offsets from that start.
        const fw::Clock::time_point start{};
        SilenceDetector detector(start);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at_ms);
            EXPECT_EQ(detector.observe(step.rms, start + std::chrono::milliseconds(step.at_ms), c.fast_timeout),
                      step.expected);
        }
    }
}

TEST_F(RecorderTest, SilenceAfterSpeechEndsTheCaptureByItself) {
    // 1 s of speech, then quiet: the first quiet block more than 3 s after the last loud one
    // (at 4.01 s, the 401st block) ends the capture.
    capture->set_script(concat(repeat(loud(), 100), repeat(quiet(), 500)));
    // Counts failure notifications; this must stay 0 because a silence stop is no failure.
    std::atomic<int> told{0};
    make_recorder();
    recorder->on_capture_failed([&] { ++told; });
    start();
    // The last loud block (the 100th) arrives at 1.00 s. Block 400, at 4.00 s, is exactly 3 s
    // later and does not stop; block 401, at 4.01 s, does. The block that triggered the stop is
    // kept, so 401 × 160 = 64160 samples.
    play(401);
    ASSERT_TRUE(capture_ended_by_itself());
    EXPECT_TRUE(capture->wait_closed());
    EXPECT_EQ(told.load(), 0) << "the silence rule is no failure: it waits for its stop";
    // Ended, yet still held until its stop.
    auto again = recorder->start_recording(std::nullopt, false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Already recording");

    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, Kind::SilenceStopped);
    EXPECT_EQ(outcome.value().samples.size(), 401 * kBlockSamples);
    ASSERT_EQ(encoder.count(), 1u);
    EXPECT_EQ(encoder.calls[0].samples, outcome.value().samples);
    // 64160 & 0xFF = 0xA0, the fake encoder's length byte.
    EXPECT_EQ(outcome.value().mp3,
              (Mp3Bytes{0xFF, 0xFB, 0x90, 0x00, static_cast<std::uint8_t>((401 * kBlockSamples) & 0xFF)}));
    EXPECT_FALSE(recorder->is_recording());
}

TEST_F(RecorderTest, FastTimeOutEndsACaptureWithoutSpeechAndDropsItsAudio) {
    capture->set_script(repeat(quiet(), 600));
    CapturedLog log;
    // `fast_timeout` set: quiet input may be abandoned after 5 s.
    start(std::nullopt, true);
    play(501);  // 5.01 s: the first block more than 5 s after the start
    ASSERT_TRUE(capture_ended_by_itself());

    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, Kind::NoSpeech);
    EXPECT_TRUE(outcome.value().samples.empty());
    EXPECT_TRUE(outcome.value().mp3.empty());
    EXPECT_EQ(encoder.count(), 0u);
    // The log still counts what was heard, 501 × 160 = 80160 samples, even though the outcome
    // drops it and no stream was finished.
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Recording stopped: 80160 samples, reason: NoSpeech"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Recording cancelled: no speech detected within timeout"));
}

TEST_F(RecorderTest, WithoutFastTimeOutQuietInputKeepsRecording) {
    // Without `fast_timeout` there is no no-speech rule, and with no speech the silence rule never
    // arms, so 10 s of quiet keeps the capture running.
    capture->set_script(repeat(quiet(), 1000));
    start(std::nullopt, false);
    play(1000);  // 10 s
    EXPECT_TRUE(recorder->is_recording());
    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, Kind::Stopped);
    EXPECT_EQ(outcome.value().samples.size(), 1000 * kBlockSamples);
}

// ---- size limit --------------------------------------------------------------------------

TEST_F(RecorderTest, TheBlockPastTheSizeLimitIsRefusedAndEndsTheCapture) {
    // Ten blocks of 320 bytes fit exactly; the eleventh would pass the limit.
    make_recorder(RecorderOptions{10 * kBlockSamples * 2});
    // Each block holds a different value (1000 + i), so the first and last kept samples show which
    // blocks made it: 1000 through 1009. The limit is 10 × 160 × 2 = 3200 bytes.
    std::vector<ScriptedBlock> script;
    for (int i = 0; i < 20; ++i) script.emplace_back(block_of(static_cast<std::int16_t>(1000 + i)));
    capture->set_script(script);
    CapturedLog log;
    start();
    play(11);
    ASSERT_TRUE(capture_ended_by_itself());

    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, Kind::Stopped);
    ASSERT_EQ(outcome.value().samples.size(), 10 * kBlockSamples);
    EXPECT_EQ(outcome.value().samples.front(), 1000);
    EXPECT_EQ(outcome.value().samples.back(), 1009);
    // A capture ended by the size limit reports kind `Stopped` and logs its reason as `User`: 10 ×
    // 160 = 1600 samples.
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Recording stopped: 1600 samples, reason: User"));
}

// ---- stop --------------------------------------------------------------------------------

TEST_F(RecorderTest, StopAndStartRefusalsWithoutAndWithACapture) {
    make_recorder();
    // A stop with no capture is refused, and nothing is created.
    auto stop = recorder->stop_recording();
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error(), "Not recording");

    start();
    EXPECT_TRUE(recorder->is_recording());
    // Naming a device does not get past the refusal; no second stream is built.
    auto second = recorder->start_recording(std::string("Built-in Microphone"), false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Already recording");
    EXPECT_EQ(capture->streams_built(), 1u);
}

TEST_F(RecorderTest, AStopWithoutAnyBlockIsEmptyAndLeavesTheRecorderIdle) {
    capture->set_script(repeat(loud(), 10));
    start();
    // The virtual clock never moved, so no block arrived. The result is `Empty`, and no stream was
    // finished.
    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, Kind::Empty);
    EXPECT_EQ(encoder.count(), 0u);
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_TRUE(capture->wait_closed());
    // Idle again: a new start records anew.
    start();
    play(2);
    auto next = recorder->stop_recording();
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next.value().kind, Kind::Stopped);
    EXPECT_EQ(next.value().samples.size(), 2 * kBlockSamples);
}

// ---- the MP3, made while the capture runs ------------------------------------------------

// `count` blocks of `values` values of a voice-like signal (a tone with a syllable envelope and a
// little deterministic noise), never quiet enough for the silence rules.
std::vector<ScriptedBlock> voice_blocks(std::size_t count, std::size_t values, std::uint32_t rate, bool as_float) {
    // The running index `at` continues across blocks, so the signal has no seams. The 32-bit LCG
    // wraps modulo 2³² (unsigned), which keeps the noise identical on every run, as the
    // byte-for-byte comparison needs.
    std::vector<ScriptedBlock> blocks;
    std::uint32_t noise = 12345;
    std::size_t at = 0;
    for (std::size_t b = 0; b < count; ++b) {
        std::vector<std::int16_t> pcm(values);
        std::vector<float> floats(values);
        for (std::size_t i = 0; i < values; ++i, ++at) {
            const double t = static_cast<double>(at) / rate;
            noise = noise * 1103515245u + 12345u;
            // The envelope swings between 0.1 and 0.9 at 4 Hz over a 180 Hz tone. Scaled by 0.3,
            // peaks stay near 0.28 of full scale, so the clamp does not bite.
            const double envelope = 0.5 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
            const double value = envelope * std::sin(2.0 * std::numbers::pi * 180.0 * t) +
                                 0.02 * (static_cast<double>((noise >> 16) & 0x7FFF) / 16384.0 - 1.0);
            floats[i] = static_cast<float>(0.3 * value);
            pcm[i] = static_cast<std::int16_t>(std::clamp(0.3 * value * 32767.0, -32768.0, 32767.0));
        }
        // Float and 16-bit versions hold the same signal; only one is scripted, according to the
        // stream format.
        if (as_float) {
            blocks.emplace_back(std::move(floats));
        } else {
            blocks.emplace_back(std::move(pcm));
        }
    }
    return blocks;
}

// Turns the first `count` scripted blocks into 16-bit PCM with the same `convert_block` the
// recorder uses, stopping early if the script is shorter.
std::vector<std::int16_t> pcm_of(const std::vector<ScriptedBlock>& blocks, std::size_t count) {
    std::vector<std::int16_t> all;
    for (std::size_t i = 0; i < count && i < blocks.size(); ++i) {
        const BlockViews views = std::visit(
            [](const auto& samples) {
                using Sample = typename std::decay_t<decltype(samples)>::value_type;
                return convert_block(InputBlock(std::span<const Sample>(samples)));
            },
            blocks[i]);
        all.insert(all.end(), views.pcm.begin(), views.pcm.end());
    }
    return all;
}

TEST_F(RecorderTest, TheMp3OfAStopIsByteForByteTheOneCallEncodingOfTheSamples) {
    struct Case {
        const char* name;
        InputConfig config;
        std::size_t block_values;
        std::chrono::nanoseconds block_time;
        std::size_t blocks;
        bool as_float;
        bool keep_samples = true;
    };
    // 481 stereo values is an odd count, so a frame is split across blocks. 20000 mono values at
    // 44.1 kHz last 453.515 ms, hence that block time. The 60 s case is 600 blocks of 100 ms.
    const std::vector<Case> cases = {
        {"3 s, 16 kHz mono, 10 ms blocks", {1, 16000, SampleFormat::I16}, 160, 10ms, 300, false},
        // 481 values: every other block ends inside a frame.
        {"2 s, 48 kHz stereo floats, frames cut between blocks", {2, 48000, SampleFormat::F32}, 481, 5ms, 400, true},
        {"a block longer than the encoder's own blocks", {1, 44100, SampleFormat::I16}, 20000, 453515us, 12, false},
        {"60 s, 16 kHz mono, 100 ms blocks", {1, 16000, SampleFormat::I16}, 1600, 100ms, 600, false},
        {"samples freed once encoded, as the application records",
         {2, 48000, SampleFormat::F32},
         481,
         5ms,
         400,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->set_devices({ScriptedDevice{"Built-in Microphone", c.config}}, 0);
        const auto script = voice_blocks(c.blocks, c.block_values, c.config.sample_rate, c.as_float);
        capture->set_script(script);
        // Uses the real streaming encoder instead of the fake, so the bytes can be compared with
        // `encode_mp3`. `keep_samples` false empties the returned samples, but the MP3 must still
        // match.
        recorder = std::make_unique<AudioRecorder>(capture, &open_mp3_stream, clock,
                                                   RecorderOptions{kMaxSampleBytes, c.keep_samples});
        start();
        play(c.blocks, c.block_time);
        auto outcome = recorder->stop_recording();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        ASSERT_EQ(outcome.value().kind, Kind::Stopped);
        // The reference holds only the blocks actually delivered, not the whole script.
        const auto expected = pcm_of(script, capture->delivered());
        if (c.keep_samples) {
            ASSERT_EQ(outcome.value().samples, expected);
        } else {
            EXPECT_TRUE(outcome.value().samples.empty());
        }
        // One-call encoding of the same PCM: the streamed MP3 must equal it byte for byte.
        auto whole = encode_mp3(expected, c.config.sample_rate, c.config.channels);
        ASSERT_TRUE(whole.ok()) << whole.error();
        EXPECT_GT(whole.value().size(), 100u);
        EXPECT_TRUE(outcome.value().mp3 == whole.value())
            << "MP3 of " << outcome.value().mp3.size() << " bytes, one call gives " << whole.value().size();
    }
}

TEST_F(RecorderTest, TheRecordingIsEncodedWhileItRunsAndTheStopOnlyFinishesIt) {
    capture->set_script(repeat(loud(), 400));
    start();
    play(300);
    // Before any stop, the encoder has been handed every block kept so far.
    ASSERT_TRUE(recorder->wait_encoded());
    EXPECT_EQ(encoder.fed_so_far(), 300 * kBlockSamples);
    EXPECT_EQ(encoder.count(), 0u);

    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(encoder.count(), 1u);
    EXPECT_EQ(encoder.calls[0].samples, outcome.value().samples);
    EXPECT_EQ(encoder.calls[0].sample_rate, 16000u);
    // With no capture running, there is nothing to wait for, and the call answers false.
    EXPECT_FALSE(recorder->wait_encoded(10ms)) << "no capture runs any more";
}

TEST_F(RecorderTest, ADiscardedRecordingLeavesNothingToTheNextOne) {
    capture->set_script(repeat(loud(), 200));
    start();
    play(120);
    ASSERT_TRUE(recorder->wait_encoded());
    // Discarding yields only the text of how the recording ended; the samples are dropped.
    auto dropped = recorder->stop_and_discard();
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    EXPECT_EQ(dropped.value(), "Recording stopped by user");
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_TRUE(capture->wait_closed());

    // The next recording's MP3 is made of its own samples only, by a fresh encoder.
    capture->set_script(repeat(loud(), 50));
    start();
    play(20);
    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().samples, pcm_of(repeat(loud(), 20), 20));
    // Two calls: the discarded recording's stream was finished too, and `calls[1]` holds only the
    // new 20 blocks.
    ASSERT_EQ(encoder.count(), 2u);
    EXPECT_EQ(encoder.calls[1].samples, outcome.value().samples);
}

TEST_F(RecorderTest, AStopRightAfterTheStartIsEmptyAndLeavesNoCaptureBehind) {
    capture->set_script(repeat(loud(), 10));
    make_recorder();
    // Twenty quick start/stop pairs. No clock advance means no block, whether or not the stream
    // got going, and each capture must be closed before the next round.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(recorder->start_recording(std::nullopt, false).ok());
        // Whether or not the stream got going, no block arrived: nothing to encode.
        auto outcome = recorder->stop_recording();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome.value().kind, Kind::Empty);
        EXPECT_FALSE(recorder->is_recording());
        EXPECT_TRUE(capture->wait_closed());
    }
    EXPECT_EQ(encoder.count(), 0u);
    EXPECT_EQ(encoder.fed_so_far(), 0u);
}

TEST_F(RecorderTest, AnEncoderFailureIsTheErrorOfTheStop) {
    // Makes `finish` fail; the recorder passes the text to the stop unchanged.
    encoder.error = "MP3 encoding failed: NoMem";
    capture->set_script(repeat(loud(), 5));
    start();
    play(3);
    auto outcome = recorder->stop_recording();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "MP3 encoding failed: NoMem");
    // A failed stop still leaves the recorder idle.
    EXPECT_EQ(recorder->stop_recording().error(), "Not recording");
}

TEST_F(RecorderTest, ACaptureThreadThatDoesNotEndWithinFiveSecondsIsLeftBehind) {
    capture->set_script(repeat(loud(), 5));
    // Makes the stream's close block until `release_close`, so the capture thread cannot end.
    capture->hang_close();
    start();
    play(2);

    // Runs the stop on another thread because it waits on virtual time that only this thread
    // advances.
    auto stop = std::async(std::launch::async, [this] { return recorder->stop_recording(); });
    // The stop polls every 100 ms of (virtual) time and gives up after 5 s.
    int steps = 0;
    // Each step gives the stop 1 ms of real time and then one poll interval of virtual time. The
    // cap of 10000 steps keeps a stop that never returns from looping forever. At 100 ms a poll,
    // the 5 s limit needs at least 50 steps.
    while (stop.wait_for(1ms) != std::future_status::ready && steps < 10000) {
        clock->advance(kStopPollInterval);
        ++steps;
    }
    auto outcome = stop.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Recording thread failed to stop within timeout");
    EXPECT_GE(steps, 50);
    // The recorder let go of the capture although its thread still runs.
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_EQ(recorder->stop_recording().error(), "Not recording");

    // Lets the abandoned thread finish, so the stream is closed before the fixture is torn down.
    capture->release_close();
    EXPECT_TRUE(capture->wait_closed());
}

TEST_F(RecorderTest, StopAndDiscardSaysHowTheRecordingEnded) {
    struct Case {
        const char* name;
        std::vector<ScriptedBlock> script;
        bool fast_timeout;
        std::size_t blocks;
        bool ends_by_itself;
        std::string expected;
    };
    // Silence case: the single loud block arrives at 10 ms. Block 301, at 3.01 s, is exactly 3 s
    // later; block 302 is the first past the limit. No-speech needs 501 blocks (5.01 s). Zero
    // blocks gives `Empty`.
    const std::vector<Case> cases = {
        {"stopped", repeat(loud(), 10), false, 5, false, "Recording stopped by user"},
        {"silence", concat(repeat(loud(), 1), repeat(quiet(), 400)), false, 302, true,
         "Recording stopped due to silence"},
        {"no speech", repeat(quiet(), 600), true, 501, true, "Recording cancelled: no speech detected"},
        {"empty", repeat(loud(), 10), false, 0, false, "Recording was empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->set_script(c.script);
        make_recorder();
        start(std::nullopt, c.fast_timeout);
        play(c.blocks);
        if (c.ends_by_itself) {
            ASSERT_TRUE(capture_ended_by_itself());
        }
        auto text = recorder->stop_and_discard();
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), c.expected);
        EXPECT_FALSE(recorder->is_recording());
        EXPECT_TRUE(capture->wait_closed());
    }

    // A failed capture hands its error on unchanged.
    capture->fail_build("Device or resource busy");
    make_recorder();
    ASSERT_TRUE(recorder->start_recording(std::nullopt, false).ok());
    ASSERT_TRUE(capture_ended_by_itself());
    auto failed = recorder->stop_and_discard();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Device or resource busy");
}

// ---- stream error, devices and library failures ------------------------------------------

TEST_F(RecorderTest, AStreamThatEndsEndsTheCaptureAtOnceKeepingWhatItHeardAndSaysSo) {
    capture->set_script(repeat(loud(), 10));
    // The scripted stream reports an error after its blocks begin; both blocks delivered before it
    // are kept.
    capture->stream_error_after(1, "The requested device is no longer available");
    std::atomic<int> told{0};
    make_recorder();
    recorder->on_capture_failed([&] { ++told; });
    CapturedLog log;
    start();
    play(2);
    ASSERT_TRUE(capture_ended_by_itself()) << "the capture went on without its stream";
    EXPECT_TRUE(eventually([&] { return told.load() == 1; })) << "the capture's end was not told";
    EXPECT_TRUE(log.has(Level::Error, kTarget, "Stream error: The requested device is no longer available"));
    auto outcome = recorder->stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, Kind::Stopped);
    EXPECT_EQ(outcome.value().samples.size(), 2 * kBlockSamples) << "what was heard before the end is kept";
    // The stream's end is reported beside a normal `Stopped` outcome, not as the stop's error; the
    // failure callback fired exactly once.
    EXPECT_EQ(outcome.value().stream_end.value_or(""), "The requested device is no longer available");
    EXPECT_EQ(told.load(), 1);
}

TEST_F(RecorderTest, TheNamedDeviceIsChosenByExactNameElseTheDefault) {
    // Two devices share the name "USB Mic" with different configurations, so the choice must fall
    // on the first one. The listed names below skip entry 2 ("Vanishing Mic") while keeping the
    // list's own positions.
    const std::vector<ScriptedDevice> devices = {
        ScriptedDevice{"Built-in Microphone", {1, 16000, SampleFormat::I16}},
        ScriptedDevice{"Vanishing Mic", {1, 16000, SampleFormat::I16}, true},
        ScriptedDevice{"USB Mic", {1, 16000, SampleFormat::I16}},
        ScriptedDevice{"USB Mic", {2, 44100, SampleFormat::I16}},
    };
    struct Case {
        std::optional<std::string> wanted;
        std::string opened;
        bool warned;
    };
    // Matching is exact and case-sensitive: "usb mic" and an unknown name both fall back to the
    // default with a warning.
    const std::vector<Case> cases = {
        {std::nullopt, "Built-in Microphone", false},
        {"USB Mic", "USB Mic", false},
        {"usb mic", "Built-in Microphone", true},
        {"Ghost", "Built-in Microphone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted.value_or("(default)"));
        capture->set_devices(devices, 0);
        capture->set_script(repeat(loud(), 3));
        make_recorder();
        CapturedLog log;
        start(c.wanted);
        EXPECT_EQ(capture->last_stream()->device, c.opened);
        // The first device of that name, with its own configuration.
        EXPECT_EQ(capture->last_stream()->config.channels, 1u);
        const std::string warning =
            "Specified device '" + c.wanted.value_or("") + "' not found, falling back to default";
        EXPECT_EQ(log.has(Level::Warn, kTarget, warning), c.warned);
        play(1);
        ASSERT_TRUE(recorder->stop_recording().ok());
        // The full log of one capture, in order; when the name was not found, the warning comes
        // right after the first line.
        std::vector<std::string> expected = {
            "AudioRecorder::start_recording called (in-memory mode, fast_timeout=false)",
            "======================================",
            "🎤 AUDIO DEVICE SELECTED: " + c.opened,
            "======================================",
            "Audio config: sample_rate=16000 Hz, channels=1, format=I16",
            "Available input devices:",
            "  1. Built-in Microphone",
            "  3. USB Mic",
            "  4. USB Mic",
            "Audio stream started successfully",
            "Recording stopped: 160 samples, reason: User",
        };
        if (c.warned) expected.insert(expected.begin() + 1, warning);
        EXPECT_EQ(log.messages(kTarget), expected);
    }
}

TEST_F(RecorderTest, LibraryFailuresEndTheCaptureByItselfAndReachTheStop) {
    struct Case {
        const char* name;
        std::function<void(ScriptedCapture&)> arrange;
        std::optional<std::string> device;
        std::string expected;
        std::optional<std::string> error_line;
    };
    // With no default device, even a start that names a missing device fails. An unnamed start
    // does not pick the first listed device either.
    const std::vector<Case> cases = {
        {"no default device", [](ScriptedCapture& c) { c.set_devices({ScriptedDevice{"USB Mic"}}, std::nullopt); },
         std::nullopt, "No input device available", std::nullopt},
        {"named device missing and no default",
         [](ScriptedCapture& c) { c.set_devices({ScriptedDevice{"USB Mic"}}, std::nullopt); }, "Ghost",
         "No input device available", std::nullopt},
        {"enumeration fails", [](ScriptedCapture& c) { c.fail_enumeration("ALSA lib: cannot open card"); }, "USB Mic",
         "Failed to enumerate input devices: ALSA lib: cannot open card", std::nullopt},
        {"default configuration fails",
         [](ScriptedCapture& c) {
             ScriptedDevice device{"Broken Mic"};
             device.config_error = "The requested stream configuration is not supported by the device";
             c.set_devices({device}, 0);
         },
         std::nullopt, "The requested stream configuration is not supported by the device", std::nullopt},
        {"24-bit device",
         [](ScriptedCapture& c) {
             // 24-bit samples are refused before any stream is built.
             c.set_devices({ScriptedDevice{"Studio Mic", {2, 96000, SampleFormat::I24}}}, 0);
         },
         std::nullopt, "Unsupported sample format: I24", std::nullopt},
        {"stream build fails", [](ScriptedCapture& c) { c.fail_build("Invalid number of channels"); }, std::nullopt,
         "Invalid number of channels", std::nullopt},
        {"stream start fails", [](ScriptedCapture& c) { c.fail_start("Device unavailable"); }, std::nullopt,
         "Device unavailable", "Failed to start audio stream: Device unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the fixture's capture and its destructor are untouched.
        // `failing` is destroyed at the end of each iteration, after its stop.
        auto fresh = std::make_shared<ScriptedCapture>(clock);
        fresh->set_devices({ScriptedDevice{"Built-in Microphone"}}, 0);
        c.arrange(*fresh);
        AudioRecorder failing(fresh, encoder.function(), clock);
        std::atomic<int> told{0};
        failing.on_capture_failed([&] { ++told; });
        CapturedLog log;
        // The start itself succeeds: it does not wait for the device.
        ASSERT_TRUE(failing.start_recording(c.device, false).ok());
        ASSERT_TRUE(eventually([&] { return !failing.is_recording(); }));
        EXPECT_TRUE(eventually([&] { return told.load() == 1; })) << "the failed capture was not told";
        // The level receiver can still be taken after the failure, and its `recv` answers at once
        // with nothing, because the channel is already closed.
        auto take = failing.take_level_receiver();
        ASSERT_TRUE(take.has_value());
        EXPECT_FALSE(take->recv().has_value()) << "the level channel closes with the capture";
        auto outcome = failing.stop_recording();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.expected);
        if (c.error_line) {
            EXPECT_TRUE(log.has(Level::Error, kTarget, *c.error_line));
        }
        EXPECT_TRUE(fresh->wait_closed());
    }
}

TEST_F(RecorderTest, ACaptureThreadThatPanicsIsReportedAsSuchByTheStop) {
    std::vector<std::string> panics;
    std::mutex panics_mutex;
    // The hook captures locals by reference. It is cleared before the assertions below, which
    // could return early and leave it pointing at freed locals.
    fw::set_panic_hook([&](const fw::PanicInfo& info) {
        std::lock_guard lock(panics_mutex);
        panics.push_back(info.message.value_or(""));
    });
    ScriptedDevice device("Faulty Mic");
    // Building the stream throws inside the capture thread; the recorder turns that into a panic
    // and into the stop's error.
    device.build_throws = true;
    capture->set_devices({device}, 0);
    make_recorder();
    ASSERT_TRUE(recorder->start_recording(std::nullopt, false).ok());
    ASSERT_TRUE(capture_ended_by_itself());
    auto outcome = recorder->stop_recording();
    fw::clear_panic_hook();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Recording thread panicked");
    std::lock_guard lock(panics_mutex);
    EXPECT_EQ(panics, std::vector<std::string>{"scripted library failure while building a stream"});
}

// ---- level channel and drop --------------------------------------------------------------

TEST_F(RecorderTest, TheLevelChannelIsTakenOnceAndClosesWithTheCapture) {
    // At 16 kHz, one level comes per 1600 values, so 20 blocks of 160 give exactly two levels. The
    // receiver can be taken only once.
    capture->set_script(repeat(loud(), 30));
    start();
    auto levels = recorder->take_level_receiver();
    ASSERT_TRUE(levels.has_value());
    EXPECT_FALSE(recorder->take_level_receiver().has_value());
    // 16 kHz: one value per 1,600 values, that is every tenth block.
    play(20);
    std::vector<double> received;
    while (auto value = levels->try_recv()) received.push_back(*value);
    EXPECT_EQ(received.size(), 2u);
    for (double value : received) EXPECT_GT(value, 0.0);
    ASSERT_TRUE(recorder->stop_recording().ok());
    // After the stop, the channel is closed and `recv` returns nothing instead of waiting.
    EXPECT_FALSE(levels->recv().has_value());
}

TEST_F(RecorderTest, DestroyingTheRecorderStopsTheCaptureWithoutWaiting) {
    capture->set_script(repeat(loud(), 30));
    start();
    auto levels = recorder->take_level_receiver();
    play(3);
    CapturedLog log;
    // Destroying a running recorder closes the stream and the level channel without a stop call;
    // the fixture's destructor then finds no recorder.
    recorder.reset();
    EXPECT_TRUE(capture->wait_closed());
    auto closed = std::async(std::launch::async, [&] { return levels->recv(); });
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(closed.get().has_value());
    // The stop log can come after the reset returns, hence the wait: 3 × 160 = 480 samples, reason
    // `User`.
    EXPECT_TRUE(
        eventually([&] { return log.has(Level::Info, kTarget, "Recording stopped: 480 samples, reason: User"); }));
}

}  // namespace
}  // namespace tavrin::audio
