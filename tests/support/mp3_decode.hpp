#pragma once
// Decodes MP3 bytes back to PCM with libmpg123, so tests can check what the encoder made.
#include <cstdint>
#include <span>
#include <vector>

#include "framework/result.hpp"

namespace tavrin::test {

struct DecodedAudio {
    std::vector<std::int16_t> samples;  // interleaved
    long rate = 0;                      // Hz
    int channels = 0;
    long bitrate_kbps = 0;  // of the first frame
    bool constant_bitrate = false;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
    double seconds() const { return rate > 0 ? static_cast<double>(frames()) / static_cast<double>(rate) : 0.0; }
    // One channel of the interleaved samples.
    std::vector<std::int16_t> channel(int index) const;
};

// Fails on bytes that hold no MPEG audio frame, or when mpg123 reports an error.
fw::Result<DecodedAudio> decode_mp3(std::span<const std::uint8_t> mp3);

}  // namespace tavrin::test
