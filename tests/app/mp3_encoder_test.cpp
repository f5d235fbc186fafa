/*
 * Round-trips synthetic sine recordings through encode_mp3 and a test decoder. It checks the
 * stereo output, the 48 kbps constant bitrate, the output rate LAME picks, the duration bounds,
 * and the tone in each channel, measured as a Goertzel energy share and as a zero-crossing
 * frequency. Further tests fix the arithmetic of mp3_output_capacity, the dropping of an odd
 * trailing stereo value, empty input, error strings and the mapping of LAME codes to names, and
 * the single info log line. The last test requires Mp3StreamEncoder, fed in any block size, to
 * produce exactly the bytes of one LAME call made with the same settings.
 */
#include "audio/mp3_encoder.hpp"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "framework/log.hpp"
#include "support/log_capture.hpp"
#include "support/mp3_decode.hpp"

namespace tavrin::audio {
namespace {

// Roughly 37% of the int16 full scale, so lround of kAmplitude times a sine never leaves the int16
// range; zero_crossing_frequency takes a quarter of it as its threshold.
constexpr double kAmplitude = 12000.0;

// Interleaved sines, one frequency per channel.
std::vector<std::int16_t> sines(std::uint32_t rate, double seconds, const std::vector<double>& frequencies) {
    // Frames are rounded from seconds times rate, and each frame holds one value per frequency;
    // 0.5 s at 16000 Hz with two frequencies gives 8000 frames and 16000 values.
    const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
    std::vector<std::int16_t> samples;
    samples.reserve(frames * frequencies.size());
    for (std::size_t i = 0; i < frames; ++i) {
        for (const double frequency : frequencies) {
            // The phase uses the frame index, so every channel starts at phase zero on the same
            // frame.
            const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
            samples.push_back(static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(phase))));
        }
    }
    return samples;
}

// Share of the signal's energy at one frequency (Goertzel): near 1 for a clean sine.
double energy_share_at(const std::vector<std::int16_t>& signal, long rate, double frequency) {
    // Goertzel coefficient 2·cos(ω), where ω is the target frequency in radians per sample.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / static_cast<double>(rate));
    double s1 = 0.0;
    double s2 = 0.0;
    double energy = 0.0;
    for (const std::int16_t value : signal) {
        // Goertzel recurrence s0 = x + coefficient·s1 − s2, run once per value while the total
        // energy (sum of squares) is collected alongside.
        const double s0 = value + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(value) * value;
    }
    // Squared magnitude of the DFT term at the target frequency, taken from the last two
    // recurrence states.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A silent or empty signal returns 0 rather than dividing by zero.
    if (energy == 0.0) return 0.0;
    // For a sine of amplitude A over N values, power ≈ (A·N/2)² and energy ≈ A²·N/2, so
    // 2·power/N/energy ≈ 1; energy spread over other frequencies lowers the share.
    return 2.0 * power / static_cast<double>(signal.size()) / energy;
}

// Frequency estimated from rising zero crossings; the hysteresis keeps coding noise near
// zero from counting as extra crossings.
double zero_crossing_frequency(const std::vector<std::int16_t>& signal, long rate) {
    // Threshold of 3000 on either side of zero.
    const double threshold = kAmplitude / 4;
    bool below = false;
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (signal[i] < -threshold) below = true;
        // A crossing counts only after the signal has first dipped below −threshold, so one rising
        // edge is counted once.
        if (below && signal[i] > threshold) {
            below = false;
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    // The crossings span crossings−1 whole periods between the first and the last. For example, 11
    // crossings spanning 1000 values at 44100 Hz give 10·44100/1000 = 441 Hz.
    return static_cast<double>(crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// The middle of a decoded channel, away from the encoder's delay and the padded end.
std::vector<std::int16_t> middle(const std::vector<std::int16_t>& channel, long rate) {
    // The margin is a tenth of a second of values, 1600 at 16000 Hz, cut from each end.
    const auto margin = static_cast<std::size_t>(rate / 10);
    // A channel of at most two margins yields an empty part, which the round-trip test rejects.
    if (channel.size() <= 2 * margin) return {};
    return {channel.begin() + static_cast<std::ptrdiff_t>(margin), channel.end() - static_cast<std::ptrdiff_t>(margin)};
}

// The rate LAME itself picks for our settings, as the reference for the decoded rate.
long lame_output_rate(std::uint32_t input_rate) {
    // Uses the same settings as one_call_reference (two channels, 48 kbps, quality 5), because the
    // decoded audio is always stereo whatever the input channel count.
    lame_global_flags* flags = lame_init();
    lame_set_num_channels(flags, 2);
    lame_set_in_samplerate(flags, static_cast<int>(input_rate));
    lame_set_brate(flags, 48);
    lame_set_quality(flags, 5);
    lame_init_params(flags);
    // The output rate is read only after lame_init_params, which is where LAME settles it; the
    // context is closed before returning.
    const long rate = lame_get_out_samplerate(flags);
    lame_close(flags);
    return rate;
}

// Each case's name becomes the gtest parameter name through the naming lambda of the
// instantiation.
struct SignalCase {
    const char* name;
    std::uint32_t rate;
    double seconds;
    std::vector<double> frequencies;  // one per input channel
};

class Mp3RoundTrip : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Mp3RoundTrip, DecodesToTheSameDurationAndFrequencies) {
    const SignalCase& c = GetParam();
    const auto channels = static_cast<std::uint16_t>(c.frequencies.size());
    const auto input = sines(c.rate, c.seconds, c.frequencies);

    auto mp3 = encode_mp3(input, c.rate, channels);
    ASSERT_TRUE(mp3.ok()) << mp3.error();
    // The encoded size must fit in the buffer size mp3_output_capacity computes from the input
    // value count.
    ASSERT_LE(mp3.value().size(), mp3_output_capacity(input.size()));

    auto decoded = test::decode_mp3(mp3.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const test::DecodedAudio& audio = decoded.value();

    // Always two channels at the fixed constant bitrate.
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.bitrate_kbps, 48);
    EXPECT_TRUE(audio.constant_bitrate);
    EXPECT_EQ(audio.rate, lame_output_rate(c.rate));

    // The decoder keeps the encoder's delay and the padding of the last frame: at most a
    // few frames more than the input, never less.
    const double frame_seconds = (audio.rate >= 32000 ? 1152.0 : 576.0) / static_cast<double>(audio.rate);
    EXPECT_GE(audio.seconds(), c.seconds);
    EXPECT_LE(audio.seconds(), c.seconds + 4 * frame_seconds) << "decoded " << audio.seconds() << " s";

    const auto left = audio.channel(0);
    const auto right = audio.channel(1);
    for (int ch = 0; ch < 2; ++ch) {
        // A mono case compares both decoded channels with its single frequency.
        const double frequency = c.frequencies[channels == 1 ? 0 : static_cast<std::size_t>(ch)];
        const auto part = middle(ch == 0 ? left : right, audio.rate);
        ASSERT_FALSE(part.empty());
        // At least 80% of the middle's energy must sit at the tone, and the zero-crossing estimate
        // must be within 1%, which is 4.4 Hz for 440 Hz.
        EXPECT_GT(energy_share_at(part, audio.rate, frequency), 0.8) << "channel " << ch;
        EXPECT_NEAR(zero_crossing_frequency(part, audio.rate), frequency, frequency * 0.01) << "channel " << ch;
    }
    if (channels == 1) {
        // A mono capture becomes two identical channels.
        int largest_difference = 0;
        for (std::size_t i = 0; i < left.size(); ++i) {
            largest_difference = std::max(largest_difference, std::abs(left[i] - right[i]));
        }
        EXPECT_LE(largest_difference, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Mp3RoundTrip,
    ::testing::Values(SignalCase{"mono_8000", 8000, 0.8, {300.0}}, SignalCase{"mono_16000", 16000, 1.0, {440.0}},
                      SignalCase{"mono_44100", 44100, 1.5, {1000.0}}, SignalCase{"mono_48000", 48000, 2.0, {440.0}},
                      SignalCase{"stereo_16000", 16000, 1.0, {440.0, 660.0}},
                      SignalCase{"stereo_44100", 44100, 1.2, {440.0, 1000.0}},
                      SignalCase{"stereo_48000", 48000, 1.0, {523.0, 784.0}}),
    [](const ::testing::TestParamInfo<SignalCase>& param_info) { return std::string(param_info.param.name); });

TEST(Mp3Encoder, OutputCapacityIsLamesWorstCasePlusFlushRoom) {
    // The values fit n·5/4 + 7200 in integer arithmetic: 16000 gives 20000 + 7200, and 3 gives
    // 15/4 = 3, plus 7200.
    EXPECT_EQ(mp3_output_capacity(16000), 27200u);
    EXPECT_EQ(mp3_output_capacity(0), 7200u);
    EXPECT_EQ(mp3_output_capacity(3), 7203u);  // 15 / 4 rounds down
}

TEST(Mp3Encoder, OddLastValueOfAStereoRecordingIsNotEncoded) {
    // Half a second of stereo at 16000 Hz is 16000 values; pushing one more leaves half a frame,
    // and the identical bytes show it is ignored.
    auto input = sines(16000, 0.5, {440.0, 660.0});
    ASSERT_EQ(input.size(), 16000u);
    auto even = encode_mp3(input, 16000, 2);
    input.push_back(32000);
    auto odd = encode_mp3(input, 16000, 2);
    ASSERT_TRUE(even.ok()) << even.error();
    ASSERT_TRUE(odd.ok()) << odd.error();
    EXPECT_EQ(odd.value(), even.value());
}

TEST(Mp3Encoder, EmptyInputEncodesToSilenceAtMost) {
    auto mp3 = encode_mp3({}, 16000, 1);
    ASSERT_TRUE(mp3.ok()) << mp3.error();
    // An empty input may produce no bytes at all; if it produces bytes, they must decode to zeros
    // only.
    if (mp3.value().empty()) return;
    auto decoded = test::decode_mp3(mp3.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    for (const std::int16_t value : decoded.value().samples) ASSERT_EQ(value, 0);
}

TEST(Mp3Encoder, FailsWithTheStepThatFailed) {
    const auto input = sines(16000, 0.1, {440.0});
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        const char* error;
    };
    // Channel counts other than 1 and 2 fail before LAME, naming the count. A zero rate fails at
    // the sample-rate step with code −1, which the setup mapping names Generic.
    for (const Case& c :
         {Case{16000, 0, "Invalid channel count: 0"}, Case{16000, 3, "Invalid channel count: 3"},
          Case{16000, 65535, "Invalid channel count: 65535"}, Case{0, 1, "Failed to set sample rate: Generic"},
          Case{0, 2, "Failed to set sample rate: Generic"}}) {
        auto mp3 = encode_mp3(input, c.rate, c.channels);
        ASSERT_FALSE(mp3.ok()) << c.error;
        EXPECT_EQ(mp3.error(), c.error);
    }
}

TEST(Mp3Encoder, RatesBeyondIntRangeAreLimitedNotWrapped) {
    // 2^32 - 1 Hz would wrap to -1 as an int and be refused as a bad rate; limited to
    // INT_MAX it is a valid (if absurd) rate that LAME accepts.
    auto mp3 = encode_mp3(sines(16000, 0.1, {440.0}), 0xFFFFFFFFu, 1);
    EXPECT_TRUE(mp3.ok()) << mp3.error();
}

TEST(Mp3Encoder, ErrorKindsFollowTheCallThatFailed) {
    struct Case {
        int code;
        const char* setup;
        const char* encode;
    };
    // One code maps to different names depending on the call: −1 is Generic for setup but
    // BufferTooSmall for encode. Codes with no name in a mapping read Other(code).
    for (const Case& c : {Case{-1, "Generic", "BufferTooSmall"}, Case{-2, "Other(-2)", "NoMem"},
                          Case{-3, "Other(-3)", "InvalidState"}, Case{-4, "Other(-4)", "PsychoAcoustic"},
                          Case{-10, "NoMem", "Other(-10)"}, Case{-11, "BadBRate", "Other(-11)"},
                          Case{-12, "BadSampleFreq", "Other(-12)"}, Case{-13, "InternalError", "Other(-13)"},
                          Case{-5, "Other(-5)", "Other(-5)"}, Case{-99, "Other(-99)", "Other(-99)"}}) {
        EXPECT_EQ(lame_setup_error_kind(c.code), c.setup) << c.code;
        EXPECT_EQ(lame_encode_error_kind(c.code), c.encode) << c.code;
    }
}

TEST(Mp3Encoder, LogsSizesRatioAndElapsedTime) {
    test::CapturedLog log;
    const auto input = sines(48000, 2.0, {440.0});  // 96,000 values: 187 KB of input
    auto mp3 = encode_mp3(input, 48000, 1);
    ASSERT_TRUE(mp3.ok()) << mp3.error();

    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        // Only Info records from the recorder target count, and exactly one must appear.
        if (record.target == "tavrin_app_lib::audio::recorder" && record.level == fw::log::Level::Info) {
            lines.push_back(record.message);
        }
    }
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    // 96,000 values are 192,000 bytes, and 192000/1024 = 187.5, shown truncated as 187KB. The
    // ratio has one decimal place, and the elapsed time is in ns, µs, ms or s.
    const std::regex pattern(R"(^🎵 MP3 encoded: 187KB -> (\d+)KB \((\d+\.\d)x\) in \d+(\.\d+)?(ns|µs|ms|s)$)");
    ASSERT_TRUE(std::regex_match(lines[0], match, pattern)) << lines[0];
    const std::size_t bytes = mp3.value().size();
    // Sizes are whole kilobytes by integer division by 1024; the ratio is input bytes over MP3
    // bytes, and the 0.05 tolerance covers its one-decimal rounding.
    EXPECT_EQ(std::stoul(match[1].str()), bytes / 1024);
    EXPECT_NEAR(std::stod(match[2].str()), 2.0 * 96000.0 / static_cast<double>(bytes), 0.05);
}

// LAME given the whole recording in one call: what the encoder must match, byte for byte.
std::vector<std::uint8_t> one_call_reference(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                             std::uint16_t channels) {
    lame_global_flags* flags = lame_init();
    lame_set_num_channels(flags, 2);
    lame_set_in_samplerate(flags, static_cast<int>(rate));
    lame_set_brate(flags, 48);
    lame_set_quality(flags, 5);
    lame_init_params(flags);
    std::vector<std::uint8_t> out(mp3_output_capacity(samples.size()));
    const int size = static_cast<int>(out.size());
    // LAME's encode functions take non-const short pointers, so the const input is cast for the
    // call.
    short* data = const_cast<short*>(samples.data());
    // Mono passes the same buffer as left and right with the value count. Stereo passes values/2
    // frames, so an odd last value is never read.
    int n = channels == 1
                ? lame_encode_buffer(flags, data, data, static_cast<int>(samples.size()), out.data(), size)
                : lame_encode_buffer_interleaved(flags, data, static_cast<int>(samples.size() / 2), out.data(), size);
    // The flush writes the remaining frames after the n bytes already produced, into the room
    // still left in the buffer.
    n += lame_encode_flush(flags, out.data() + n, size - n);
    lame_close(flags);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(Mp3StreamEncoder, TheBytesAreTheSameHoweverTheSamplesAreCut) {
    struct Case {
        std::uint32_t rate;
        std::vector<double> frequencies;
    };
    for (const Case& c : {Case{48000, {440.0}}, Case{16000, {440.0, 660.0}}}) {
        const auto input = sines(c.rate, 3.0, c.frequencies);
        const auto channels = static_cast<std::uint16_t>(c.frequencies.size());
        const auto expected = one_call_reference(input, c.rate, channels);
        // A reference over 1000 bytes shows that the comparisons below concern real audio rather
        // than two empty outputs.
        ASSERT_GT(expected.size(), 1000u);

        auto whole = encode_mp3(input, c.rate, channels);
        ASSERT_TRUE(whole.ok()) << whole.error();
        EXPECT_EQ(whole.value(), expected);
        // Blocks as a capture delivers them, odd sizes that split stereo frames included.
        for (std::size_t block : {std::size_t{1}, std::size_t{441}, std::size_t{480}, std::size_t{1152},
                                  std::size_t{4801}, std::size_t{65536}}) {
            SCOPED_TRACE(block);
            auto encoder = Mp3StreamEncoder::create(c.rate, channels);
            ASSERT_TRUE(encoder.ok()) << encoder.error();
            // The final part is shorter when block does not divide the input size; a block of 1
            // feeds single values, splitting every stereo frame.
            for (std::size_t at = 0; at < input.size(); at += block) {
                const auto part = std::span<const std::int16_t>(input).subspan(at, std::min(block, input.size() - at));
                ASSERT_TRUE(encoder.value().encode(part).ok());
            }
            // The encoder must have counted every value fed, including those left waiting in a
            // half-filled stereo frame.
            EXPECT_EQ(encoder.value().values_fed(), input.size());
            auto bytes = encoder.value().finish();
            ASSERT_TRUE(bytes.ok()) << bytes.error();
            EXPECT_EQ(bytes.value(), expected);
        }
    }
}

}  // namespace
}  // namespace tavrin::audio
