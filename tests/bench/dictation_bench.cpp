// What the user waits for around one dictation, on the headless backend against the fake
// speech-to-text service on loopback: from the stop of a 3, 10 or 60 s recording to the upload
// arriving, from the service's reply to the paste keystroke, and the memory a minute of capture
// holds.
// Virtual time runs the fixed waits (the 50 ms pauses of the paste) without real waiting, so the
// times measured are the work beyond them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.hpp"
#include "support/scripted_capture.hpp"
#include "bench/allocation_meter.hpp"
#include "commands/audio.hpp"
#include "framework/input.hpp"
#include "state/unified_state.hpp"
#include "support/dictation_app.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin::RecordingState;
using tavrin::test_support::DictationApp;
using Seconds = std::chrono::duration<double>;

constexpr auto kRealDeadline = 30s;

bool settle(DictationApp& app) {
    return app.clock().run_until([&] { return app.handle().runtime().running_tasks() == 0; }, kRealDeadline);
}

bool encoded_so_far(tavrin::audio::RecorderState& recorder) {
    auto locked = recorder.lock();
    return locked && locked.value()->wait_encoded();
}

void BM_StopToUploadRequest(benchmark::State& state) {
    const auto recording = std::chrono::seconds(state.range(0));
    DictationApp app;
    app.sign_in();
    app.capture().set_script(tavrin::test_support::speech_then_silence(recording, 0ms));
    const auto blocks = static_cast<std::size_t>(std::chrono::milliseconds(recording).count() / 10);
    Seconds body_total{0};

    for (auto _ : state) {
        auto handle = app.handle();
        if (auto started = tavrin::commands::start_recording(handle, false); !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        if (!app.capture().wait_streaming() ||
            !app.clock().run_until([&] { return app.capture().delivered() >= blocks; }, kRealDeadline)) {
            state.SkipWithError("the recording did not play");
            return;
        }
        // Played faster than real time, the recording is encoded behind the microphone; with audio
        // that arrives in real time the recorder is never more than a moment behind at the stop.
        if (!encoded_so_far(*app.recorder())) {
            state.SkipWithError("the recording was not encoded while it ran");
            return;
        }
        const std::size_t before = app.stt().request_count();

        // Nothing on this road waits on the clock: no time needs to be moved.
        const auto stopped_at = std::chrono::steady_clock::now();
        auto stopped = tavrin::commands::stop_recording(handle);
        if (!stopped || !app.stt().wait_for_requests(before + 1, kRealDeadline)) {
            state.SkipWithError("no upload arrived");
            return;
        }
        const auto request = app.stt().requests().at(before);
        state.SetIterationTime(Seconds(request.headers_at - stopped_at).count());
        if (request.received_at) body_total += *request.received_at - stopped_at;

        if (!settle(app) || app.flow() != RecordingState::Idle) {
            state.SkipWithError("the dictation did not come to rest");
            return;
        }
    }
    state.counters["to_body_ms"] =
        benchmark::Counter(body_total.count() * 1000.0 / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_StopToUploadRequest)
    ->ArgName("audio_s")
    ->Arg(3)
    ->Arg(10)
    ->Arg(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReplyToPasteKeystroke(benchmark::State& state) {
    DictationApp app;
    const auto mp3 = tavrin::test_support::short_recording_mp3();
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> pressed;
    // The V of Ctrl+V going down is the paste.
    app.backend().on_key_event([&](const fw::KeyEvent& event) {
        if (event.key != "v" || event.direction != fw::KeyDirection::Down) return;
        std::lock_guard lock(mutex);
        pressed = std::chrono::steady_clock::now();
    });

    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            pressed.reset();
        }
        const std::size_t before = app.stt().request_count();
        app.move_flow_to_stopping();
        app.spawn_transcription(mp3);
        if (!settle(app) || app.stt().request_count() != before + 1) {
            state.SkipWithError("the dictation did not come to rest");
            return;
        }
        const auto replied_at = app.stt().requests().at(before).received_at;
        std::lock_guard lock(mutex);
        if (!pressed || !replied_at) {
            state.SkipWithError("nothing was pasted");
            return;
        }
        state.SetIterationTime(Seconds(*pressed - *replied_at).count());
    }
}

BENCHMARK(BM_ReplyToPasteKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond);

// The recorder alone, on a scripted 48 kHz mono microphone: what one minute of capture holds
// while it runs, at most, and at most through the stop that encodes it.
void BM_CaptureMemoryPerMinute(benchmark::State& state) {
    using namespace tavrin;
    auto clock = std::make_shared<test_support::SteppedClock>();
    auto capture = std::make_shared<audio::ScriptedCapture>(clock);
    capture->set_devices(
        {audio::ScriptedDevice(test_support::kMicName, {1, test_support::kMicRate, audio::SampleFormat::F32})}, 0);
    capture->set_script(test_support::speech_then_silence(60s, 0ms));
    constexpr std::size_t kBlocks = 6000;
    double running_peak = 0;
    double held = 0;
    double stop_peak = 0;

    for (auto _ : state) {
        // As the application's recorder runs: the samples are not kept once encoded.
        audio::AudioRecorder recorder(capture, &audio::open_mp3_stream, clock,
                                      audio::RecorderOptions{audio::kMaxSampleBytes, false});
        const auto baseline = bench::live_bytes();
        bench::reset_peak();
        if (auto started = recorder.start_recording(std::nullopt, false); !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        // The level emitter's part: the levels are read as they come.
        std::thread levels([receiver = recorder.take_level_receiver()]() mutable {
            if (!receiver) return;
            while (receiver->recv()) {}
        });
        const bool played = capture->wait_streaming() &&
                            clock->run_until([&] { return capture->delivered() >= kBlocks; }, kRealDeadline);
        running_peak = static_cast<double>(bench::peak_bytes() - baseline);
        held = static_cast<double>(bench::live_bytes() - baseline);
        auto outcome = recorder.stop_recording();
        stop_peak = static_cast<double>(bench::peak_bytes() - baseline);
        levels.join();
        if (!played || !outcome) {
            state.SkipWithError("the minute did not play");
            return;
        }
        benchmark::DoNotOptimize(outcome);
    }
    // The 16-bit samples themselves: 48 000 × 60 × 2 bytes.
    state.counters["pcm_bytes_per_min"] = 48000.0 * 60 * 2;
    state.counters["held_bytes_per_min"] = held;
    state.counters["peak_bytes_per_min"] = running_peak;
    state.counters["stop_peak_bytes_per_min"] = stop_peak;
}

BENCHMARK(BM_CaptureMemoryPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
