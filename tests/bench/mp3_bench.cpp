// How much faster than real time a finished recording is encoded: the user waits for this
// between the stop of a recording and the start of the upload.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mp3_encoder.hpp"
#include "support/scoped_test_env.hpp"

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

// Runs the command to its end with its output dropped; false when it could not run or failed.
bool run_quietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Our encoder against the lame command-line encoder at the same settings (the capture fed as
// two identical channels, 48 kbit/s CBR, quality 5), on the same 60 s of 48 kHz mono speech.
// lame_cli_over_ours above 1 means ours is the faster.
void BM_EncodeMp3AgainstTheLameCommand(benchmark::State& state) {
    const auto samples = speech_like(60.0);
    const tavrin::test::TempDir temp("tavrin-mp3-bench");
    const std::filesystem::path& folder = temp.path();
    {
        std::ofstream raw(folder / "in.raw", std::ios::binary);
        for (const std::int16_t sample : samples) {
            // Two identical channels, little-endian, as the encoder feeds its library.
            for (int channel = 0; channel < 2; ++channel)
                raw.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    std::chrono::duration<double> ours{0};
    std::chrono::duration<double> cli{0};
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto mp3 = tavrin::audio::encode_mp3(samples, kRate, 1);
        ours += std::chrono::steady_clock::now() - started;
        if (!mp3.ok()) {
            state.SkipWithError(mp3.error().c_str());
            break;
        }
        started = std::chrono::steady_clock::now();
        const bool encoded =
            run_quietly({"lame", "--silent", "-r", "-s", "48", "--bitwidth", "16", "--signed", "--little-endian", "-b",
                         "48", "--cbr", "-q", "5", (folder / "in.raw").string(), (folder / "out.mp3").string()});
        cli += std::chrono::steady_clock::now() - started;
        if (!encoded) {
            state.SkipWithError("the lame command did not run (Debian package lame)");
            break;
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    if (runs > 0 && ours.count() > 0) {
        state.counters["ours_ms"] = 1000.0 * ours.count() / runs;
        state.counters["lame_cli_ms"] = 1000.0 * cli.count() / runs;
        state.counters["lame_cli_over_ours"] = cli.count() / ours.count();
    }
}

BENCHMARK(BM_EncodeMp3AgainstTheLameCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
