#include "audio/mp3_encoder.hpp"

#include <lame/lame.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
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

std::size_t mp3_output_capacity(std::size_t value_count) { return 5 * value_count / 4 + 7200; }

fw::Result<std::vector<std::uint8_t>> encode_mp3(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t n = samples.size();

    if (channels != 1 && channels != 2) return fw::err(fmt::format("Invalid channel count: {}", channels));

    // LAME counts samples and buffer bytes in int; the recorder's size limit keeps real
    // recordings far below this, so only a misuse can reach it.
    const std::size_t capacity = mp3_output_capacity(n);
    if (capacity > static_cast<std::size_t>(INT_MAX)) {
        return fw::err(fmt::format("MP3 encoding failed: recording too large ({} samples)", n));
    }

    LameHandle lame;
    if (lame.flags == nullptr) return fw::err("Failed to create MP3 builder");

    // Always two channels: a mono capture is fed as two identical channels below.
    if (const int rc = lame_set_num_channels(lame.flags, 2); rc < 0) {
        return fw::err("Failed to set channels: " + lame_setup_error_kind(rc));
    }
    const auto rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, std::numeric_limits<int>::max()));
    if (const int rc = lame_set_in_samplerate(lame.flags, rate); rc < 0) {
        return fw::err("Failed to set sample rate: " + lame_setup_error_kind(rc));
    }
    if (const int rc = lame_set_brate(lame.flags, kBitrateKbps); rc < 0) {
        return fw::err("Failed to set bitrate: " + lame_setup_error_kind(rc));
    }
    if (const int rc = lame_set_quality(lame.flags, kQuality); rc < 0) {
        return fw::err("Failed to set quality: " + lame_setup_error_kind(rc));
    }
    if (const int rc = lame_init_params(lame.flags); rc < 0) {
        return fw::err("Failed to build MP3 encoder: " + lame_setup_error_kind(rc));
    }

    const int buffer_size = static_cast<int>(capacity);
    std::vector<std::uint8_t> output(capacity);
    std::vector<std::uint8_t> work(capacity);

    int encoded = 0;
    if (channels == 1) {
        encoded = lame_encode_buffer(lame.flags, samples.data(), samples.data(), static_cast<int>(n), work.data(),
                                     buffer_size);
    } else {
        // LAME only reads the interleaved input; its signature just lacks the const.
        encoded = lame_encode_buffer_interleaved(lame.flags, const_cast<short*>(samples.data()),
                                                 static_cast<int>(n / 2), work.data(), buffer_size);
    }
    if (encoded < 0) return fw::err("MP3 encoding failed: " + lame_encode_error_kind(encoded));

    std::size_t length = static_cast<std::size_t>(encoded);
    std::copy_n(work.begin(), length, output.begin());

    const int flushed = lame_encode_flush(lame.flags, output.data() + length, buffer_size - encoded);
    if (flushed < 0) return fw::err("MP3 flush failed: " + lame_encode_error_kind(flushed));
    length += static_cast<std::size_t>(flushed);
    output.resize(length);

    // An empty output would make the ratio a division by zero; it is shown as 0.0.
    const double ratio = length == 0 ? 0.0 : static_cast<double>(2 * n) / static_cast<double>(length);
    fw::log::info(kLogTarget, "🎵 MP3 encoded: {}KB -> {}KB ({:.1f}x) in {}", n / 512, length / 1024, ratio,
                  format_elapsed(std::chrono::steady_clock::now() - started));
    return output;
}

}  // namespace tavrin::audio
