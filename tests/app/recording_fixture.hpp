#pragma once
// A running headless application for the recording commands: virtual time, a scripted capture
// library (optionally held at its device lookup), a recorder with a fake MP3 encoder, a fake
// transcription that notes what it was handed, complete credentials, the windows "dashboard",
// "pill", "toast" and "main", a tray icon, the command table, and every log record.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_fixture.hpp"
#include "app/state_fixture.hpp"
#include "audio/capture_provider.hpp"
#include "audio/recorder.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"
#include "support/scripted_capture.hpp"
#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "commands/mod.hpp"
#include "framework/clock.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/runtime.hpp"
#include "services/token_protection.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "commands/dictation_steps.hpp"
#include "commands/onboarding.hpp"
#include "commands/transcription.hpp"
#include "commands/tray_refresh.hpp"
#include "shell/tray_menu.hpp"
#include "state/window_manager.hpp"

namespace tavrin::test {

using namespace std::chrono_literals;

// One second of 16 kHz mono, so that the 3 s and 5 s rules take a handful of blocks.
constexpr std::size_t kSecondOfSamples = 16000;
inline audio::ScriptedBlock second_of(std::int16_t value) { return std::vector<std::int16_t>(kSecondOfSamples, value); }
// RMS ≈ 0.09: speech. RMS ≈ 0.0015: room noise.
inline audio::ScriptedBlock speech() { return second_of(3000); }
inline audio::ScriptedBlock room_noise() { return second_of(50); }
inline std::vector<audio::ScriptedBlock> seconds(audio::ScriptedBlock block, std::size_t count) {
    return std::vector<audio::ScriptedBlock>(count, block);
}
inline std::vector<audio::ScriptedBlock> then(std::vector<audio::ScriptedBlock> a,
                                              const std::vector<audio::ScriptedBlock>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each recording's MP3 stream answers bytes of a chosen size, or an error, when finished.
struct FakeMp3Encoder {
    std::mutex mutex;
    std::size_t size = 3000;
    std::optional<std::string> error;

    class Stream final : public audio::Mp3Stream {
    public:
        explicit Stream(FakeMp3Encoder& owner) : owner_(owner) {}
        fw::Status encode(std::span<const std::int16_t>) override { return {}; }
        fw::Result<audio::Mp3Bytes> finish() override {
            std::lock_guard lock(owner_.mutex);
            if (owner_.error) return fw::err(*owner_.error);
            return audio::Mp3Bytes(owner_.size, 0xFB);
        }

    private:
        FakeMp3Encoder& owner_;
    };

    audio::Mp3Encoder function() {
        return [this](std::uint32_t, std::uint16_t) -> fw::Result<std::unique_ptr<audio::Mp3Stream>> {
            return std::unique_ptr<audio::Mp3Stream>(std::make_unique<Stream>(*this));
        };
    }
    void answer_size(std::size_t bytes) {
        std::lock_guard lock(mutex);
        size = bytes;
    }
    void fail_with(std::string text) {
        std::lock_guard lock(mutex);
        error = std::move(text);
    }
};

// Stands in for the transcription task: notes each hand-over; when told to, it then waits
// (on virtual time) until it is aborted, as an upload in flight would.
struct FakeTranscription {
    struct Call {
        std::size_t mp3_bytes;
        std::size_t size_kb;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    bool hold = false;
    // Runs at the start of each hand-over, e.g. to move the flow on as the real task does.
    std::function<void(fw::AppHandle&, const dictation::Session&)> on_start;

    commands::TranscriptionLauncher launcher() {
        return {[this](fw::AppHandle app, dictation::Session session, std::vector<std::uint8_t> mp3,
                       std::size_t size_kb) {
            bool wait = false;
            std::function<void(fw::AppHandle&, const dictation::Session&)> first;
            {
                std::lock_guard lock(mutex);
                calls.push_back({mp3.size(), size_kb});
                wait = hold;
                first = on_start;
            }
            if (first) first(app, session);
            if (wait) fw::this_task::sleep(app.runtime(), std::chrono::hours(1));
        }};
    }
    std::vector<Call> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Holds the capture thread at its lookup of a named device until released, so a test decides
// when a failing device fails.
class GatedCapture final : public audio::AudioCapture {
public:
    explicit GatedCapture(std::shared_ptr<audio::ScriptedCapture> inner) : inner_(std::move(inner)) {}
    ~GatedCapture() override { open(); }

    fw::Result<std::vector<std::shared_ptr<audio::InputDevice>>> input_devices() override {
        std::unique_lock lock(mutex_);
        if (!open_ && !(hold_one_only_ && holding_)) {
            holding_ = true;
            changed_.wait(lock, [this] { return open_; });
            holding_ = false;
        }
        lock.unlock();
        return inner_->input_devices();
    }
    std::shared_ptr<audio::InputDevice> default_input_device() override { return inner_->default_input_device(); }

    void close_gate() {
        std::lock_guard lock(mutex_);
        open_ = false;
        hold_one_only_ = false;
    }
    // Holds only the next lookup; the ones that come while it is held pass.
    void close_gate_for_one() {
        std::lock_guard lock(mutex_);
        open_ = false;
        hold_one_only_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::shared_ptr<audio::ScriptedCapture> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool hold_one_only_ = false;
    bool holding_ = false;
};

inline const commands::AuthTokens kCompleteTokens{"token-1", "user-1", "acme.example", "biz-1"};

struct RecordingAppOptions {
    std::vector<std::string> windows{"dashboard", "pill", "toast", "main"};
    std::vector<std::pair<std::string, std::string>> files;
    bool gated_capture = false;
};

// The defaults with only these windows.
inline RecordingAppOptions windows_only(std::vector<std::string> windows) {
    RecordingAppOptions options;
    options.windows = std::move(windows);
    return options;
}

class RecordingApp {
public:
    explicit RecordingApp(RecordingAppOptions options = {})
        : capture_(std::make_shared<audio::ScriptedCapture>(clock_)),
          gate_(options.gated_capture ? std::make_shared<GatedCapture>(capture_) : nullptr),
          app_(app_options(options, clock_)), backend_(&app_.backend()) {
        capture_->set_devices({audio::ScriptedDevice{"Built-in Microphone"}, audio::ScriptedDevice{"USB Mic"}}, 0);

        app_state_ = state::AppState::create();
        auto keys = std::make_shared<services::FileTokenKeySource>(store_dir() / services::kTokenKeyFileName);
        auth_ = std::make_shared<commands::AuthState>(std::make_shared<services::TokenProtector>(keys));
        auth_->replace_credentials(kCompleteTokens);
        auto devices = std::make_shared<InputDeviceNames>();
        devices->list = [] { return std::vector<std::string>{"Built-in Microphone", "USB Mic"}; };
        handle().manage(app_state_);
        handle().manage(auth_);
        handle().manage(std::make_shared<commands::TrayMenuRebuilder>(commands::TrayMenuRebuilder{update_tray_menu}));
        handle().manage(
            std::make_shared<commands::TrayMenuSource>(commands::TrayMenuSource{kMainTrayId, build_tray_menu}));
        handle().manage(devices);
        handle().manage(std::make_shared<audio::AudioCaptureProvider>(
            gate_ ? std::shared_ptr<audio::AudioCapture>(gate_) : std::shared_ptr<audio::AudioCapture>(capture_)));
        handle().manage(std::make_shared<commands::TranscriptionLauncher>(transcription.launcher()));
        recorder_ = audio::make_recorder_state(handle(), encoder.function());
        handle().manage(recorder_);
        app_state_->set_window_manager(WindowManager(handle()));

        fw::TrayIconOptions tray;
        tray.id = kMainTrayId;
        tray.tooltip = "Tavrin";
        if (auto created = handle().tray().create(tray); !created) throw std::runtime_error(created.error());
        backend_->oplog().clear();
    }
    ~RecordingApp() {
        capture_->release_close();
        if (gate_) gate_->open();
    }
    RecordingApp(const RecordingApp&) = delete;
    RecordingApp& operator=(const RecordingApp&) = delete;

    fw::AppHandle handle() const { return app_.handle(); }
    fw::headless::HeadlessBackend& backend() { return *backend_; }
    fw::VirtualClock& clock() { return *clock_; }
    audio::ScriptedCapture& capture() { return *capture_; }
    GatedCapture& gate() { return *gate_; }
    state::AppState& app_state() { return *app_state_; }
    // The application's kept decider, made on the first call as a request makes it.
    const dictation::Decider& decider() { return commands::decider_of(handle(), *app_state_); }
    commands::AuthState& auth() { return *auth_; }
    audio::RecorderState& recorder() { return *recorder_; }
    std::filesystem::path store_dir() const { return app_.store_dir(); }

    // ---- the commands, as the hotkey tasks call them
    fw::Status start(bool fast_timeout = false) {
        auto app = handle();
        return commands::start_recording(app, fast_timeout);
    }
    fw::Result<std::string> stop() {
        auto app = handle();
        return commands::stop_recording(app);
    }
    fw::Status cancel() {
        auto app = handle();
        return commands::cancel_recording(app);
    }
    // As a page calls a command.
    fw::Result<fw::Json> call(const std::string& command, fw::Json args = fw::Json::object()) {
        return app_.call("dashboard", command, std::move(args));
    }

    // ---- time and audio
    // A capture whose stream runs, its detector started at the current virtual time.
    void start_streaming(bool fast_timeout = false) {
        auto started = start(fast_timeout);
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(capture_->wait_streaming());
    }
    // Moves virtual time on one scripted second at a time; each block must arrive.
    void play_seconds(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t expected = capture_->delivered() + 1;
            clock_->advance(1s);
            ASSERT_TRUE(capture_->wait_delivered(expected)) << "block " << expected << " did not arrive";
        }
    }
    bool capture_ended_by_itself() {
        return eventually([this] {
            auto locked = recorder_->lock();
            return locked && !locked.value()->is_recording();
        });
    }
    bool recorder_is_recording() {
        auto locked = recorder_->lock();
        return locked && locked.value()->is_recording();
    }

    // ---- flow
    RecordingState flow() { return state::get_recording_state(*app_state_); }
    // Puts the flow where a test needs it, whatever the table says.
    void force_flow(RecordingState state) {
        auto locked = app_state_->dictations->flow_cell().lock_ignoring_poison();
        locked->state_machine.force_transition(state);
        locked->current = state;
    }
    // The states announced by "recording-state-changed" as "state" or "state:error", with the
    // extra copy sent through the pill folded into one.
    std::vector<std::string> announced_states() {
        std::vector<std::string> out;
        for (const auto& payload : events("recording-state-changed")) {
            std::string entry = payload.at("state").get<std::string>();
            if (!payload.at("error").is_null()) entry += ":" + payload.at("error").get<std::string>();
            if (out.empty() || out.back() != entry) out.push_back(entry);
        }
        return out;
    }

    // Until another thread's move of the flow to `state` has been heard by the pages, both
    // copies of it (application-wide and through the pill).
    bool heard_flow_at(RecordingState state) {
        return eventually([&] {
            std::size_t copies = 0;
            for (const auto& payload : events("recording-state-changed")) {
                copies += payload.at("state") == serialized_name(state) ? 1 : 0;
            }
            return copies >= 2;
        });
    }

    // ---- what the pages and the desktop saw
    std::vector<fw::Json> events(const std::string& name) { return app_.events("dashboard", name); }
    std::vector<std::string> event_names() {
        backend_->drain();
        std::vector<std::string> out;
        if (auto page = backend_->page("dashboard")) {
            for (const auto& event : page->events()) out.push_back(event.event);
        }
        return out;
    }
    void clear_events() {
        backend_->drain();
        for (const auto& label : backend_->window_labels()) {
            if (auto page = backend_->page(label)) page->clear_events();
        }
    }
    bool visible(const std::string& label) { return app_.visible(label); }
    bool focused(const std::string& label) { return app_.focused(label); }
    fw::Shortcut escape() const { return fw::parse_accelerator("Escape").value(); }
    bool escape_registered() { return handle().global_shortcuts().is_registered(escape()); }
    std::optional<fw::TaskHandle> stored_transcription() {
        return app_state_->dictations->kept_transcription();
    }

    FakeMp3Encoder encoder;
    FakeTranscription transcription;

private:
    static TestAppOptions app_options(const RecordingAppOptions& options, std::shared_ptr<fw::Clock> clock) {
        TestAppOptions app;
        app.folder_prefix = "tavrin-recording";
        app.identifier = "com.tavrin.recordingtest";
        app.name = "Recording Test";
        app.windows = options.windows;
        app.files = options.files;
        app.clock = std::move(clock);
        app.configure = [](fw::AppBuilder& builder) { builder.invoke_handler(commands::invoke_handler); };
        return app;
    }

    std::shared_ptr<fw::VirtualClock> clock_ = std::make_shared<fw::VirtualClock>();
    std::shared_ptr<audio::ScriptedCapture> capture_;
    std::shared_ptr<GatedCapture> gate_;
    TestApp app_;
    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<state::AppState> app_state_;
    std::shared_ptr<commands::AuthState> auth_;
    std::shared_ptr<audio::RecorderState> recorder_;
};

// Whether `wanted` appears in `all` in this order (other entries may come between).
inline bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const auto& entry : all) {
        if (next < wanted.size() && entry == wanted[next]) ++next;
    }
    return next == wanted.size();
}

}  // namespace tavrin::test
