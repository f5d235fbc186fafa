// What a running recording costs the machine on the real capture path (PortAudio on the default
// input, the PulseAudio null source in CI): the process's CPU time per second of capture, with
// the stream delivering into a callback that only counts, while a quiet room plays into the sink.
// An audio library that polls instead of waiting shows here as a large share of a core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "audio/portaudio_capture.hpp"
#include "bench/quiet_room.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin::audio::InputBlock;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_CaptureCpuPerSecondOfRecording(benchmark::State& state) {
    tavrin::audio::PortAudioCapture capture;
    const auto device = capture.default_input_device();
    if (!device) {
        state.SkipWithError("no default input device (run under the test session's PulseAudio)");
        return;
    }
    auto config = device->default_input_config();
    if (!config) {
        state.SkipWithError(config.error().c_str());
        return;
    }
    const auto quiet_room = tavrin::bench::play_quiet_room();
    std::atomic<std::size_t> samples{0};
    double cpu_total = 0;
    double seconds_total = 0;
    for (auto _ : state) {
        auto stream = device->build_input_stream(
            {config.value().channels, config.value().sample_rate}, config.value().format,
            [&](const InputBlock& block) {
                samples += std::visit([](const auto& span) { return span.size(); }, block);
            },
            [](const std::string&) {});
        if (!stream) {
            state.SkipWithError(stream.error().c_str());
            return;
        }
        if (auto started = stream.value()->start(); !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        const double cpu_before = process_cpu_seconds();
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        cpu_total += process_cpu_seconds() - cpu_before;
        seconds_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        stream.value()->close();
    }
    if (samples == 0) {
        state.SkipWithError("the stream delivered no samples");
        return;
    }
    state.counters["cpu_cores_while_recording"] = benchmark::Counter(cpu_total / seconds_total);
    state.counters["quiet_room"] = quiet_room ? 1 : 0;
}

BENCHMARK(BM_CaptureCpuPerSecondOfRecording)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
