#pragma once
// How loud a recording is at its loudest: what tells a capture that heard the speech played into
// its microphone from one that heard nothing.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "audio/recorder.hpp"

namespace tavrin::test {

// The loudest 20 ms of a recording, as RMS in −1 … 1.
inline float loudest_window(const audio::RecordingOutcome& outcome) {
    const std::size_t window =
        std::max<std::size_t>(1, outcome.sample_rate / 50) * static_cast<std::size_t>(std::max<int>(1, outcome.channels));
    float loudest = 0.0f;
    for (std::size_t start = 0; start + window <= outcome.samples.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            const double value = outcome.samples[i] / 32767.0;
            sum += value * value;
        }
        loudest = std::max(loudest, static_cast<float>(std::sqrt(sum / static_cast<double>(window))));
    }
    return loudest;
}

}  // namespace tavrin::test
