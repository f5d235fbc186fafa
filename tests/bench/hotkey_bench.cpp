// What the user waits for after pressing the recording hotkey, on the real capture path
// (PortAudio on the default input, the PulseAudio null source in CI): from the press to the
// pill on screen, and from the press to the first block of audio the microphone delivers.
// Each iteration is a full start and a cancel, so the audio library's kept state is measured,
// not one cold start. A quiet room plays into the sink throughout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "audio/capture_provider.hpp"
#include "audio/portaudio_capture.hpp"
#include "audio/recorder.hpp"
#include "bench/quiet_room.hpp"
#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/shortcut.hpp"
#include "shell/hotkey_handler.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "state/window_manager.hpp"
#include "support/scoped_test_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// PortAudio's capture, noting when a stream delivers its first block.
class FirstBlockCapture final : public audio::AudioCapture {
public:
    // Clock ticks since the clock's epoch at which the first block was delivered. 0 means none
    // yet, and press_and_cancel resets it before each press.
    std::atomic<Clock::rep> first_block{0};

    // Wraps each device in place so its streams report into first_block. An error result is
    // returned unwrapped.
    fw::Result<std::vector<std::shared_ptr<audio::InputDevice>>> input_devices() override {
        auto devices = inner_.input_devices();
        if (!devices) return devices;
        for (auto& device : devices.value()) device = wrap(device);
        return devices;
    }
    std::shared_ptr<audio::InputDevice> default_input_device() override { return wrap(inner_.default_input_device()); }

private:
    class Device final : public audio::InputDevice {
    public:
        // Holds a reference to the capture's first_block, so the capture must outlive every device
        // it wrapped.
        Device(std::shared_ptr<audio::InputDevice> inner, std::atomic<Clock::rep>& first)
            : inner_(std::move(inner)), first_(first) {}
        fw::Result<std::string> name() const override { return inner_->name(); }
        fw::Result<audio::InputConfig> default_input_config() const override { return inner_->default_input_config(); }
        fw::Result<std::unique_ptr<audio::InputStream>> build_input_stream(
            const audio::StreamConfig& config, audio::SampleFormat format, audio::DataCallback on_data,
            audio::ErrorCallback on_error) const override {
            auto* first = &first_;
            return inner_->build_input_stream(
                config, format,
                [first, on_data = std::move(on_data)](const audio::InputBlock& block) {
                    // Only the first block after a reset stores a time: the exchange succeeds only
                    // while the value is 0, and later blocks find it set and leave it. none is
                    // rebuilt on each call because a failed exchange overwrites it.
                    Clock::rep none = 0;
                    first->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
                    // The stamp is taken before the caller's callback runs, so the measured time
                    // excludes that callback's work.
                    on_data(block);
                },
                std::move(on_error));
        }

    private:
        std::shared_ptr<audio::InputDevice> inner_;
        std::atomic<Clock::rep>& first_;
    };

    std::shared_ptr<audio::InputDevice> wrap(std::shared_ptr<audio::InputDevice> device) {
        // A missing device stays null rather than becoming a wrapper around nothing.
        if (!device) return nullptr;
        return std::make_shared<Device>(std::move(device), first_block);
    }

    audio::PortAudioCapture inner_;
};

class HotkeyBenchApp {
public:
    // Builds a headless application with hidden pill, toast and dashboard windows. It signs the
    // app in with fixed credentials, gives it the first-block capture and registers the hotkey, so
    // a press goes through handle_global_shortcut.
    HotkeyBenchApp() {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        // The raw pointer is taken before the backend is moved into the builder, because
        // afterwards only this pointer reaches it.
        backend_ = backend.get();
        fw::AppContext context{"com.tavrin.hotkeybench", "Hotkey Bench", "1.0.3", {}, {}, tavrin::page_names()};
        for (const char* label : {"pill", "toast", "dashboard"}) {
            fw::WindowOptions window;
            window.label = label;
            window.url = fw::WebviewUrl::app(std::string(label) + ".html");
            window.visible = false;
            context.windows.push_back(window);
        }
        fw::AppBuilder builder(std::move(backend));
        builder.store_directory(dir_.path() / "data");
        auto app = builder.build(std::move(context));
        if (!app.ok()) throw std::runtime_error(app.error());
        runner_ = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), backend_);

        auto handle = runner_->handle();
        app_state_ = state::AppState::create();
        handle.manage(app_state_);
        auto auth = std::make_shared<commands::AuthState>();
        auth->replace_credentials(commands::AuthTokens{"token-abc", "user-1", "acme.tavrin.test", "biz-9"});
        handle.manage(auth);
        handle.manage(std::make_shared<audio::AudioCaptureProvider>(capture_));
        handle.manage(audio::make_recorder_state(handle));
        app_state_->set_window_manager(WindowManager(handle));
        handle.global_shortcuts().set_handler(handle_global_shortcut);
        // A failed registration aborts through the exception, as a failed build does above. After
        // that, the stored recording hotkey is set to the same shortcut.
        if (!handle.global_shortcuts().register_shortcut(key_)) throw std::runtime_error("hotkey not registered");
        *app_state_->recording_hotkey->lock().value() = key_;
    }
    // Waits up to 5 s for running tasks and ignores whether they finished, then stops the runner.
    ~HotkeyBenchApp() {
        (void)runner_->handle().runtime().wait_idle(5s);
        runner_->stop();
    }

    fw::AppHandle handle() const { return runner_->handle(); }
    RecordingState flow() const { return state::get_recording_state(*app_state_); }
    // Drains the backend first, then reads the pill window. A missing window counts as not
    // visible.
    bool pill_visible() {
        backend_->drain();
        auto window = backend_->window("pill");
        return window && window->visible;
    }
    void press() { backend_->press(key_); }
    FirstBlockCapture& capture() { return *capture_; }

private:
    tavrin::test::TempDir dir_{"tavrin-hotkey-bench"};
    std::shared_ptr<FirstBlockCapture> capture_ = std::make_shared<FirstBlockCapture>();
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::headless::HeadlessRunner> runner_;
    std::shared_ptr<state::AppState> app_state_;
    // Declared last but read only in the constructor body, which runs after every member is
    // initialized.
    const fw::Shortcut key_ = fw::parse_accelerator("CommandOrControl+Shift+Space").value();
};

// Polls with a yield between checks instead of sleeping. Returns true at once if the condition
// already holds, and false only once the deadline has passed with the condition still false.
template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The times of one press: to the pill, and to the first block; none (with the reason) when a
// step did not happen. The recording is cancelled before it answers.
struct PressTimes {
    Seconds to_pill{0};
    Seconds to_first_block{0};
    // Null on success. Otherwise it is a static string naming the first step that did not happen,
    // and the later times stay at zero.
    const char* failure = nullptr;
};

PressTimes press_and_cancel(HotkeyBenchApp& app) {
    PressTimes times;
    // Cleared before the press so that a block from the previous recording, or from the warm-up,
    // is not taken as this one's.
    app.capture().first_block = 0;
    const auto pressed_at = Clock::now();
    app.press();
    if (!wait_for([&] { return app.pill_visible(); })) {
        times.failure = "the pill did not show";
        return times;
    }
    times.to_pill = Clock::now() - pressed_at;
    if (!wait_for([&] { return app.capture().first_block.load() != 0; })) {
        times.failure = "no audio block arrived";
        return times;
    }
    // Rebuilds the time point from the stored tick count, reversing the stamp taken in the device
    // callback.
    times.to_first_block = Clock::time_point(Clock::duration(app.capture().first_block.load())) - pressed_at;
    auto handle = app.handle();
    // The next press starts only after the flow is Idle and no task is running, so iterations
    // never overlap.
    if (auto cancelled = commands::cancel_recording(handle); !cancelled || !wait_for([&] {
            return app.flow() == RecordingState::Idle && handle.runtime().running_tasks() == 0;
        })) {
        times.failure = "the recording did not end";
    }
    return times;
}

void BM_HotkeyPressToPillAndFirstBlock(benchmark::State& state) {
    // A separate PortAudioCapture checks for a device before the application is built.
    if (!audio::PortAudioCapture().default_input_device()) {
        state.SkipWithError("no default input device (run under the test session's PulseAudio)");
        return;
    }
    const auto quiet_room = bench::play_quiet_room();
    HotkeyBenchApp app;
    // Read after the device check, so a start made by that check is not counted in library_starts.
    const std::uint64_t starts_before = audio::PortAudioCapture::library_starts();
    // One recording before the timed ones: until the first one has heard the quiet room, the
    // sink may still be in one of its two-second blocks.
    if (const PressTimes warm_up = press_and_cancel(app); warm_up.failure) {
        state.SkipWithError(warm_up.failure);
        return;
    }
    Seconds to_block_total{0};
    Seconds to_block_worst{0};
    for (auto _ : state) {
        const PressTimes times = press_and_cancel(app);
        if (times.failure) {
            state.SkipWithError(times.failure);
            return;
        }
        // The manual time of an iteration is from the press to the pill. The time to the first
        // block goes only into the counters below.
        state.SetIterationTime(times.to_pill.count());
        to_block_total += times.to_first_block;
        to_block_worst = std::max(to_block_worst, times.to_first_block);
    }
    const auto iterations = static_cast<double>(state.iterations());
    // The mean in milliseconds, for example 0.5 s in total over 10 iterations gives 50 ms.
    state.counters["to_first_block_ms"] = benchmark::Counter(to_block_total.count() * 1000.0 / iterations);
    state.counters["to_first_block_worst_ms"] = benchmark::Counter(to_block_worst.count() * 1000.0);
    state.counters["quiet_room"] = quiet_room ? 1 : 0;
    // Started once for the whole run (the check above), never again per recording.
    state.counters["library_starts"] = static_cast<double>(audio::PortAudioCapture::library_starts() - starts_before);
}

// UseManualTime makes the reported time the one passed to SetIterationTime, not the loop's wall
// clock.
BENCHMARK(BM_HotkeyPressToPillAndFirstBlock)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
