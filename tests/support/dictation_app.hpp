#pragma once
// A headless application set up for dictation: the windows "main", "pill", "toast" and
// "dashboard", AppState with its window manager, the action state, a scripted microphone, the
// recorder, signed-in credentials, a fake speech-to-text service on loopback and stepped
// virtual time. What the pages received and what the desktop did can be read back.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "audio/capture_provider.hpp"
#include "audio/mp3_encoder.hpp"
#include "audio/recorder.hpp"
#include "support/scripted_capture.hpp"
#include "commands/auth.hpp"
#include "commands/transcription.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/json.hpp"
#include "services/action_state.hpp"
#include "services/stt_endpoint.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "support/fake_stt_server.hpp"
#include "support/scoped_test_env.hpp"
#include "support/stepped_clock.hpp"
#include "support/test_app.hpp"
#include "commands/tray_refresh.hpp"
#include "shell/hotkey_handler.hpp"
#include "shell/tray_menu.hpp"
#include "state/window_manager.hpp"
#include "support/flow_steps.hpp"

namespace tavrin::test_support {

// The microphone of the scripted capture: 48 kHz mono floats, 10 ms blocks.
inline constexpr std::uint32_t kMicRate = 48000;
inline constexpr std::size_t kMicBlockFrames = 480;
inline constexpr const char* kMicName = "Scripted Microphone";

// One 10 ms block of a 220 Hz tone at this amplitude (0 … 1); 0.1 is speech, 0.001 room noise.
inline std::vector<float> tone_block(float amplitude, std::size_t index = 0) {
    std::vector<float> block(kMicBlockFrames);
    for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = static_cast<double>(index * kMicBlockFrames + i) / kMicRate;
        block[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
    return block;
}

// `speech` of speaking, then `silence` of room noise, as 10 ms blocks.
inline std::vector<audio::ScriptedBlock> speech_then_silence(std::chrono::milliseconds speech,
                                                             std::chrono::milliseconds silence) {
    std::vector<audio::ScriptedBlock> blocks;
    const auto speech_blocks = static_cast<std::size_t>(speech.count() / 10);
    const auto silent_blocks = static_cast<std::size_t>(silence.count() / 10);
    for (std::size_t i = 0; i < speech_blocks; ++i) blocks.emplace_back(tone_block(0.1f, i));
    for (std::size_t i = 0; i < silent_blocks; ++i) blocks.emplace_back(tone_block(0.001f, speech_blocks + i));
    return blocks;
}

// A real MP3 of a short tone, as a stopped recording hands it over.
inline std::vector<std::uint8_t> short_recording_mp3() {
    std::vector<std::int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(3000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * i / 16000.0));
    }
    auto mp3 = audio::encode_mp3(samples, 16000, 1);
    if (!mp3.ok()) throw std::runtime_error(mp3.error());
    return std::move(mp3).value();
}

// The reply body of a successful transcription.
inline std::string transcript_reply(const std::string& text) {
    return fw::Json{{"text", text}, {"format_type", "plain"}, {"confidence", 0.9}}.dump();
}

class DictationApp {
public:
    // The speech-to-text address defaults to the fake server's.
    // `configure` adds to the builder (a command table, plug-ins) before the application is built.
    explicit DictationApp(std::optional<std::string> stt_base_url = std::nullopt,
                          std::function<void(fw::AppBuilder&)> configure = {})
        : clock_(std::make_shared<SteppedClock>()), capture_(std::make_shared<audio::ScriptedCapture>(clock_)),
          app_(options(clock_, std::move(configure))) {
        auto app_handle = handle();
        app_state_ = state::AppState::create();
        app_handle.manage(app_state_);
        app_handle.manage(std::make_shared<services::ActionStateManager>());
        app_handle.manage(std::make_shared<commands::AuthState>());
        app_handle.manage(std::make_shared<commands::TrayMenuRebuilder>(commands::TrayMenuRebuilder{update_tray_menu}));
        app_handle.manage(std::make_shared<services::SttEndpoint>(stt_base_url.value_or(stt_.base_url())));
        capture_->set_devices({audio::ScriptedDevice(kMicName, {1, kMicRate, audio::SampleFormat::F32})}, 0);
        app_handle.manage(std::make_shared<audio::AudioCaptureProvider>(capture_));
        recorder_ = audio::make_recorder_state(app_handle);
        app_handle.manage(recorder_);

        WindowManager manager(app_handle);
        // start_recording stores the pill once it shows it; a flow that starts later does without.
        if (auto pill = app_handle.get_window("pill")) manager.set_pill_window(*pill);
        app_state_->set_window_manager(std::move(manager));
    }
    ~DictationApp() {
        capture_->release_close();
        stt_.release_held();
        stt_.release_stalled();
        (void)handle().runtime().wait_idle(std::chrono::seconds(5));
    }
    DictationApp(const DictationApp&) = delete;
    DictationApp& operator=(const DictationApp&) = delete;

    fw::AppHandle handle() const { return app_.handle(); }
    fw::headless::HeadlessBackend& backend() { return app_.backend(); }
    SteppedClock& clock() { return *clock_; }
    FakeSttServer& stt() { return stt_; }
    audio::ScriptedCapture& capture() { return *capture_; }
    state::AppState& app_state() { return *app_state_; }
    // The application's kept decider, made on the first call as a request makes it.
    const dictation::Decider& decider() { return commands::decider_of(handle(), *app_state_); }
    const std::shared_ptr<audio::RecorderState>& recorder() const { return recorder_; }

    // Complete credentials in memory, as the web application hands them over.
    void sign_in() {
        handle().try_state<commands::AuthState>()->replace_credentials(
            commands::AuthTokens{"token-abc", "user-1", "acme.tavrin.test", "biz-9"});
    }

    RecordingState flow() const { return state::current_recording_state(handle()); }

    // The recording hotkey (toggle mode) registered and handled as set-up does it.
    void install_hotkeys() {
        handle().global_shortcuts().set_handler(handle_global_shortcut);
        if (auto registered = handle().global_shortcuts().register_shortcut(recording_hotkey()); !registered) {
            throw std::runtime_error(registered.error());
        }
        *app_state_->recording_hotkey->lock_ignoring_poison() = recording_hotkey();
    }
    static fw::Shortcut recording_hotkey() { return fw::parse_accelerator("CommandOrControl+Shift+Space").value(); }
    static fw::Shortcut escape_key() { return fw::parse_accelerator("Escape").value(); }
    // A key press as the desktop delivers it; only a registered shortcut reaches the handler.
    void press(const fw::Shortcut& key) { backend().press(key); }
    bool escape_registered() const { return handle().global_shortcuts().is_registered(escape_key()); }

    // The flow as a stop leaves it just before it starts the transcription, with the dictation a
    // start would have begun.
    void move_flow_to_stopping() {
        for (auto next : {RecordingState::Starting, RecordingState::Recording, RecordingState::Stopping}) {
            if (next == RecordingState::Starting) begin_dictation();
            test_support::transition_state(handle(), next);
        }
    }
    // A new dictation, as a start begins one (the live one before it is superseded).
    dictation::Session begin_dictation() {
        auto& dictations = *app_state_->dictations;
        return dictations.begin(dictations.lock());
    }
    // The live dictation, or a new one when none is.
    dictation::Session live_dictation() {
        auto& dictations = *app_state_->dictations;
        auto live = dictations.live(dictations.lock());
        return live ? live : begin_dictation();
    }

    // Spawns the transcription as the stop of a recording does: owned by the live dictation, its
    // handle kept in AppState.
    fw::TaskHandle spawn_transcription(std::vector<std::uint8_t> mp3) {
        const std::size_t size_kb = mp3.size() / 1024;
        auto session = live_dictation();
        auto task = handle().spawn("transcription_task",
                                   [app = handle(), session, mp3 = std::move(mp3), size_kb]() mutable {
                                       test_support::transcription_task(std::move(app), session, std::move(mp3), size_kb);
                                   });
        session->own(task);
        app_state_->dictations->keep_transcription(task);
        return task;
    }

    // The payloads of one event as the page in that window received them, in order.
    std::vector<fw::Json> received(const std::string& label, const std::string& event) const {
        return app_.events(label, event);
    }
    // The announced flow changes, in order. While the pill exists every change reaches a page
    // twice (application-wide, then through the pill); each pair counts once.
    std::vector<fw::Json> state_changes() const {
        const auto delivered = received("main", state::kRecordingStateChangedEvent);
        std::vector<fw::Json> changes;
        for (std::size_t i = 0; i < delivered.size(); ++i) {
            changes.push_back(delivered[i]);
            if (i + 1 < delivered.size() && delivered[i + 1] == delivered[i]) ++i;
        }
        return changes;
    }
    // The names of the announced states, in order.
    std::vector<std::string> announced_states() const {
        std::vector<std::string> states;
        for (const auto& payload : state_changes()) states.push_back(payload.at("state").get<std::string>());
        return states;
    }
    // Desktop operations of one kind ("window.show toast", "key v down" …), counted.
    std::size_t operations(const std::string& entry) const { return app_.operations(entry); }
    bool window_visible(const std::string& label) const { return app_.visible(label); }
    void show_window(const std::string& label) {
        if (auto window = handle().get_window(label)) (void)window->show();
    }

private:
    static test::TestAppOptions options(std::shared_ptr<SteppedClock> clock,
                                        std::function<void(fw::AppBuilder&)> configure) {
        test::TestAppOptions options;
        options.configure = std::move(configure);
        options.folder_prefix = "tavrin-dictation";
        options.identifier = "com.tavrin.dictationtest";
        options.name = "Dictation Test";
        options.windows = {"main", "pill", "toast", "dashboard"};
        options.clock = std::move(clock);
        return options;
    }

    LoopbackWithoutProxy no_proxy_;
    FakeSttServer stt_;
    std::shared_ptr<SteppedClock> clock_;
    std::shared_ptr<audio::ScriptedCapture> capture_;
    test::TestApp app_;
    std::shared_ptr<state::AppState> app_state_;
    std::shared_ptr<audio::RecorderState> recorder_;
};

}  // namespace tavrin::test_support
