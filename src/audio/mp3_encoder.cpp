/*
 * Encodes 16-bit PCM to MP3 through LAME. create configures a two-channel encoder at a fixed
 * bitrate and quality. encode cuts the input into blocks of whole frames and appends each block's
 * MP3 to output_. finish flushes the last frames, closes LAME and hands over the bytes. Calls must
 * come in the order create, encode any number of times, then finish once, after which the encoder
 * refuses further work; encode_mp3 runs that sequence once over a whole buffer and logs the sizes
 * and time.
 */
#include "audio/mp3_encoder.hpp"

#include <lame/lame.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <limits>

#include "framework/log.hpp"

namespace tavrin::audio {
namespace {

constexpr const char* kLogTarget = "tavrin_app_lib::audio::recorder";
constexpr int kBitrateKbps = 48;
constexpr int kQuality = 5;

// An elapsed time with its unit, the way the rest of the log writes durations:
// "850ns", "12.5µs", "3.25ms", "1.5s" (no trailing zeros in the fraction).
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // Negative durations are shown as 0ns.
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    std::uint64_t integer = 0;
    std::uint64_t fraction = 0;
    std::uint64_t divisor = 0;
    const char* unit = "ns";
    if (total >= 1'000'000'000) {
        integer = total / 1'000'000'000;
        fraction = total % 1'000'000'000;
        divisor = 100'000'000;
        unit = "s";
    } else if (total >= 1'000'000) {
        integer = total / 1'000'000;
        fraction = total % 1'000'000;
        divisor = 100'000;
        unit = "ms";
    } else if (total >= 1'000) {
        integer = total / 1'000;
        fraction = total % 1'000;
        divisor = 100;
        unit = "µs";
    } else {
        return fmt::format("{}ns", total);
    }
    std::string digits;
    // Emits the fraction's digits from the most significant down and stops once the rest is zero:
    // 3,250,000 ns is 3 ms with a fraction of 250,000, which gives the digits 2 then 5, so
    // "3.25ms".
    while (fraction > 0 && divisor > 0) {
        digits.push_back(static_cast<char>('0' + fraction / divisor));
        fraction %= divisor;
        divisor /= 10;
    }
    if (digits.empty()) return fmt::format("{}{}", integer, unit);
    return fmt::format("{}.{}{}", integer, digits, unit);
}

// Owns the encoder so that every path after lame_init closes it.
struct LameHandle {
    // lame_init runs when the handle is built and may yield null; create checks for that before
    // any setter.
    lame_global_flags* flags = lame_init();
    LameHandle() = default;
    LameHandle(const LameHandle&) = delete;
    LameHandle& operator=(const LameHandle&) = delete;
    ~LameHandle() {
        if (flags != nullptr) lame_close(flags);
    }
};

}  // namespace

std::string lame_setup_error_kind(int code) {
    switch (code) {
        case -1: return "Generic";
        case -10: return "NoMem";
        case -11: return "BadBRate";
        case -12: return "BadSampleFreq";
        case -13: return "InternalError";
        default: return fmt::format("Other({})", code);
    }
}

std::string lame_encode_error_kind(int code) {
    switch (code) {
        case -1: return "BufferTooSmall";
        case -2: return "NoMem";
        case -3: return "InvalidState";
        case -4: return "PsychoAcoustic";
        default: return fmt::format("Other({})", code);
    }
}

// For 8192 stereo frames (16384 values) this is 5 × 16384 / 4 + 7200 = 27680 bytes; with no values
// it leaves 7200 bytes for a flush.
std::size_t mp3_output_capacity(std::size_t value_count) { return 5 * value_count / 4 + 7200; }

// Defined here so the header needs no LAME types; the special members below are defaulted where
// Lame is complete, which unique_ptr needs in order to destroy it.
struct Mp3StreamEncoder::Lame : LameHandle {};

Mp3StreamEncoder::Mp3StreamEncoder() = default;
Mp3StreamEncoder::~Mp3StreamEncoder() = default;
Mp3StreamEncoder::Mp3StreamEncoder(Mp3StreamEncoder&&) noexcept = default;
Mp3StreamEncoder& Mp3StreamEncoder::operator=(Mp3StreamEncoder&&) noexcept = default;

fw::Result<Mp3StreamEncoder> Mp3StreamEncoder::create(std::uint32_t sample_rate, std::uint16_t channels) {
    // Checked before LAME is touched, so a bad count allocates nothing.
    if (channels != 1 && channels != 2) return fw::err(fmt::format("Invalid channel count: {}", channels));
    Mp3StreamEncoder encoder;
    encoder.lame_ = std::make_unique<Lame>();
    encoder.channels_ = channels;
    lame_global_flags* flags = encoder.lame_->flags;
    if (flags == nullptr) return fw::err("Failed to create MP3 builder");

    // Always two channels: a mono capture is fed as two identical channels.
    if (const int rc = lame_set_num_channels(flags, 2); rc < 0) {
        return fw::err("Failed to set channels: " + lame_setup_error_kind(rc));
    }
    // Rates beyond the int range are clamped to the largest int rather than wrapping to a negative
    // value.
    const auto rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, std::numeric_limits<int>::max()));
    if (const int rc = lame_set_in_samplerate(flags, rate); rc < 0) {
        return fw::err("Failed to set sample rate: " + lame_setup_error_kind(rc));
    }
    if (const int rc = lame_set_brate(flags, kBitrateKbps); rc < 0) {
        return fw::err("Failed to set bitrate: " + lame_setup_error_kind(rc));
    }
    if (const int rc = lame_set_quality(flags, kQuality); rc < 0) {
        return fw::err("Failed to set quality: " + lame_setup_error_kind(rc));
    }
    // LAME applies the settings only through lame_init_params, so this call comes after every
    // setter.
    if (const int rc = lame_init_params(flags); rc < 0) {
        return fw::err("Failed to build MP3 encoder: " + lame_setup_error_kind(rc));
    }
    return encoder;
}

fw::Status Mp3StreamEncoder::encode(std::span<const std::int16_t> samples) {
    // After finish, lame_ is null, so a later call fails with the InvalidState text.
    if (!lame_) return fw::err("MP3 encoding failed: " + lame_encode_error_kind(-3));
    // Counts values as they are given, including one kept back in carry_.
    fed_ += samples.size();
    if (channels_ == 2) {
        // A frame split between two blocks is put together again before LAME sees it.
        if (carry_ && !samples.empty()) {
            const std::int16_t frame[2] = {*carry_, samples.front()};
            carry_.reset();
            samples = samples.subspan(1);
            if (auto done = encode_frames(frame, 1); !done) return done;
        }
        if (samples.size() % 2 == 1) {
            carry_ = samples.back();
            samples = samples.first(samples.size() - 1);
        }
    }
    while (!samples.empty()) {
        // At most kBlockValues frames go into each call; dividing by channels turns values into
        // frames, which the carry handling above keeps whole.
        const std::size_t values = std::min(samples.size(), kBlockValues * channels_);
        if (auto done = encode_frames(samples.data(), values / channels_); !done) return done;
        samples = samples.subspan(values);
    }
    return {};
}

fw::Status Mp3StreamEncoder::encode_frames(const std::int16_t* data, std::size_t frames) {
    const std::size_t capacity = mp3_output_capacity(frames * channels_);
    const std::size_t length = output_.size();
    // Grows the buffer by the worst case, then shrinks it to the bytes LAME wrote, or back to the
    // old length on failure.
    output_.resize(length + capacity);
    const int buffer_size = static_cast<int>(capacity);
    int encoded = 0;
    if (channels_ == 1) {
        // Passing the same buffer as left and right makes the two identical channels the encoder
        // was set up for.
        encoded = lame_encode_buffer(lame_->flags, data, data, static_cast<int>(frames), output_.data() + length,
                                     buffer_size);
    } else {
        // LAME only reads the interleaved input; its signature just lacks the const.
        encoded = lame_encode_buffer_interleaved(lame_->flags, const_cast<short*>(data), static_cast<int>(frames),
                                                 output_.data() + length, buffer_size);
    }
    if (encoded < 0) {
        output_.resize(length);
        return fw::err("MP3 encoding failed: " + lame_encode_error_kind(encoded));
    }
    output_.resize(length + static_cast<std::size_t>(encoded));
    return {};
}

fw::Result<std::vector<std::uint8_t>> Mp3StreamEncoder::finish() {
    if (!lame_) return fw::err("MP3 flush failed: " + lame_encode_error_kind(-3));
    const std::size_t length = output_.size();
    output_.resize(length + mp3_output_capacity(0));
    const int flushed =
        lame_encode_flush(lame_->flags, output_.data() + length, static_cast<int>(mp3_output_capacity(0)));
    // LAME is closed before the result is checked, so even a failed flush ends the encoder.
    lame_.reset();
    if (flushed < 0) return fw::err("MP3 flush failed: " + lame_encode_error_kind(flushed));
    output_.resize(length + static_cast<std::size_t>(flushed));
    // A value still held in carry_ is not encoded here.
    return std::move(output_);
}

fw::Result<std::vector<std::uint8_t>> encode_mp3(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels) {
    // The time logged includes encoder setup and the flush.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t n = samples.size();
    auto encoder = Mp3StreamEncoder::create(sample_rate, channels);
    if (!encoder) return encoder.failure();
    if (auto fed = encoder.value().encode(samples); !fed) return fed.failure();
    auto output = encoder.value().finish();
    if (!output) return output;
    log_encoded(n, output.value().size(), std::chrono::steady_clock::now() - started);
    return output;
}

void log_encoded(std::size_t values, std::size_t bytes, std::chrono::nanoseconds elapsed) {
    // An empty output would make the ratio a division by zero; it is shown as 0.0.
    const double ratio = bytes == 0 ? 0.0 : static_cast<double>(2 * values) / static_cast<double>(bytes);
    fw::log::info(kLogTarget, "🎵 MP3 encoded: {}KB -> {}KB ({:.1f}x) in {}", values / 512, bytes / 1024, ratio,
                  format_elapsed(elapsed));
}

}  // namespace tavrin::audio
