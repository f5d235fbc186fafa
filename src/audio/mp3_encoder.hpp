#pragma once
// MP3 encoding with LAME at the fixed upload bitrate, of a finished capture or block by block.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace tavrin::audio {

// The kind written into an error text after a failed LAME setter or lame_init_params
// ("Generic", "NoMem", "BadBRate", "BadSampleFreq", "InternalError", "Other(<code>)").
std::string lame_setup_error_kind(int code);

// The kind written into an error text after a failed encode or flush call
// ("BufferTooSmall", "NoMem", "InvalidState", "PsychoAcoustic", "Other(<code>)").
std::string lame_encode_error_kind(int code);

// Bytes reserved for the MP3 of n 16-bit values: LAME's worst case of 1.25 bytes per
// sample plus room for the flushed frames.
std::size_t mp3_output_capacity(std::size_t value_count);

// Encodes signed 16-bit PCM (channels interleaved, 1 or 2 channels) at 48 kbit/s. A mono
// recording becomes two identical channels; with two channels an odd last value is not
// encoded. Fails with a text naming the step that failed.
fw::Result<std::vector<std::uint8_t>> encode_mp3(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels);

// The "MP3 encoded" line: input values, output bytes, time taken.
void log_encoded(std::size_t values, std::size_t bytes, std::chrono::nanoseconds elapsed);

// The same encoding fed block by block, as the samples come: LAME keeps what does not yet fill
// a frame, so the bytes are the same however the samples are cut, and small blocks keep its
// buffers in cache. finish() flushes the last frames and ends the encoder.
class Mp3StreamEncoder {
public:
    static fw::Result<Mp3StreamEncoder> create(std::uint32_t sample_rate, std::uint16_t channels);
    ~Mp3StreamEncoder();
    Mp3StreamEncoder(Mp3StreamEncoder&&) noexcept;
    Mp3StreamEncoder& operator=(Mp3StreamEncoder&&) noexcept;

    fw::Status encode(std::span<const std::int16_t> samples);
    fw::Result<std::vector<std::uint8_t>> finish();
    // Values handed to encode so far.
    std::size_t values_fed() const { return fed_; }

private:
    // Frames per LAME call.
    static constexpr std::size_t kBlockValues = 8192;
    struct Lame;
    Mp3StreamEncoder();
    fw::Status encode_frames(const std::int16_t* data, std::size_t frames);

    std::unique_ptr<Lame> lame_;
    std::uint16_t channels_ = 1;
    std::optional<std::int16_t> carry_;
    std::size_t fed_ = 0;
    std::vector<std::uint8_t> output_;
};

}  // namespace tavrin::audio
