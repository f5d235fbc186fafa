// How much faster than real time a finished recording is encoded: the user waits for this
// between the stop of a recording and the start of the upload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mp3_encoder.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;

// Voiced speech in rough outline: a gliding pitch with harmonics, syllables at about 4 Hz,
// short pauses and a little noise, so LAME sees neither silence nor a pure tone.
std::vector<std::int16_t> speech_like(double seconds) {
    const auto count = static_cast<std::size_t>(seconds * kRate);
    std::vector<std::int16_t> samples(count);
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 150.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double pitch = 150.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        phase += 2.0 * std::numbers::pi * pitch / kRate;
        const double syllable = std::max(0.0, std::sin(2.0 * std::numbers::pi * 4.0 * t));
        const double pause = std::fmod(t, 3.0) < 2.4 ? 1.0 : 0.0;
        double voiced = 0.0;
        for (int harmonic = 1; harmonic <= 6; ++harmonic) voiced += std::sin(harmonic * phase) / harmonic;
        const double value = 6000.0 * syllable * pause * voiced + noise(random);
        samples[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
    }
    return samples;
}

void BM_EncodeMp3(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const auto samples = speech_like(seconds);
    std::size_t bytes = 0;
    std::chrono::duration<double> encoding{0};
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto mp3 = tavrin::audio::encode_mp3(samples, kRate, 1);
        encoding += std::chrono::steady_clock::now() - started;
        if (!mp3.ok()) {
            state.SkipWithError(mp3.error().c_str());
            return;
        }
        bytes = mp3.value().size();
        benchmark::DoNotOptimize(mp3);
    }
    // How many times faster than real time: seconds of audio per second of encoding.
    if (encoding.count() > 0) {
        state.counters["x_realtime"] = seconds * static_cast<double>(state.iterations()) / encoding.count();
    }
    state.counters["mp3_KB"] = static_cast<double>(bytes) / 1024.0;
}

BENCHMARK(BM_EncodeMp3)->ArgName("audio_s")->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
