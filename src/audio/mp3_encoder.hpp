#pragma once
// MP3 encoding of a finished capture with LAME, at the fixed upload bitrate.
#include <cstddef>
#include <cstdint>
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

// Encodes signed 16-bit PCM (channels interleaved, 1 or 2 channels) at 48 kbit/s in one
// call. A mono recording becomes two identical channels; with two channels an odd last
// value is not encoded. Fails with a text naming the step that failed.
fw::Result<std::vector<std::uint8_t>> encode_mp3(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels);

}  // namespace tavrin::audio
