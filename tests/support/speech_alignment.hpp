#pragma once
// Where a played recording lies in a captured one: both are brought to one channel at the
// played rate, located against each other by cross-correlation (coarsely on their 1 ms
// envelopes, then sample by sample), and the speech of the played signal (from its first to
// its last sample above 2 % of its peak) that the capture does not hold is measured at either end.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace tavrin::test {

struct Pcm {
    std::vector<std::int16_t> samples;  // interleaved
    int rate = 0;
    int channels = 1;
};

// A 16-bit PCM WAV file (what espeak-ng and sox write).
fw::Result<Pcm> read_wav(const std::filesystem::path& path);

struct SpeechAlignment {
    bool found = false;
    // Speech missing before the capture's first sample and after its last one.
    double head_lost_ms = 0;
    double tail_lost_ms = 0;
    // Normalised correlation of the capture with the played speech where they overlap.
    double correlation = 0;
    // Where the played signal begins in the capture; negative when before its first sample.
    double offset_ms = 0;
};

SpeechAlignment align_speech(const Pcm& played, const Pcm& captured);
std::string describe(const SpeechAlignment& alignment);

}  // namespace tavrin::test
