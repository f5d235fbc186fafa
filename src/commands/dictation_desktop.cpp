/*
 * Adapts the application to the dictation layer's DictationDesktop interface. Each override
 * resolves a live AppHandle from a weak core pointer and forwards to the application's commands,
 * states and windows. Once the core is gone, calls turn into no-ops, false, nullopt, an empty or
 * default result, or an error saying the application has ended, depending on the method. Recorder,
 * action manager and transcription launcher are looked up at every call instead of being kept.
 */
#include "commands/dictation_desktop.hpp"

#include <utility>

#include "audio/recorder.hpp"
#include "commands/action.hpp"
#include "commands/auth.hpp"
#include "commands/escape_cancel_key.hpp"
#include "commands/recording_capture.hpp"
#include "commands/recording_options.hpp"
#include "commands/settings.hpp"
#include "commands/toast_window_size.hpp"
#include "commands/transcription.hpp"
#include "commands/transcription_result.hpp"
#include "dictation/start.hpp"
#include "services/action_state.hpp"
#include "services/wake_word.hpp"
#include "state/app_state.hpp"
#include "state/emit.hpp"
#include "state/floating_window.hpp"
#include "state/unified_state.hpp"

namespace tavrin::commands {
namespace {

using dictation::Window;

// Any window other than Pill maps to the toast label.
const char* label_of(Window window) { return window == Window::Pill ? kPillWindowLabel : kToastWindowLabel; }

// Keeps no application state of its own beyond the weak core and the runtime pointer, so each call
// sees the current application.
class AppDictationDesktop final : public dictation::DictationDesktop {
public:
    explicit AppDictationDesktop(const fw::AppHandle& app) : core_(app.core()), runtime_(&app.runtime()) {}

    // Once the application has ended, this returns an empty TaskHandle without running the body.
    fw::TaskHandle spawn(std::string name, std::function<void()> body) override {
        auto app = handle();
        return app ? app->spawn(std::move(name), std::move(body)) : fw::TaskHandle{};
    }
    fw::Runtime& runtime() override { return *runtime_; }

    void announce_flow(const dictation::FlowChange& change) override {
        if (auto app = handle()) state::announce_recording_state(*app, change.now, change.error);
    }

    fw::Status take_escape() override {
        // After the application has ended, this reports success without registering the key.
        auto app = handle();
        return app ? register_escape_cancel_key(*app) : fw::Status{};
    }
    void release_escape(dictation::EscapeRelease how) override {
        auto app = handle();
        if (!app) return;
        // The two release paths differ only by which escape-key release command they call.
        if (how == dictation::EscapeRelease::AfterStop) {
            release_escape_after_stop(*app);
        } else {
            release_escape_after_cancel(*app);
        }
    }

    bool window_exists(Window window) override {
        auto app = handle();
        return app && app->get_window(label_of(window)).has_value();
    }
    void show(Window window) override {
        auto found = window_of(window);
        if (!found) return;
        // The toast is placed above the pill before it is shown; the pill itself is shown where it
        // already is.
        if (window == Window::Toast) {
            if (auto app = handle()) place_toast_above_pill(*app);
        }
        (void)found->show();
    }
    void hide(Window window) override {
        if (auto found = window_of(window)) (void)found->hide();
    }
    // Besides showing the pill, it hands the pill to the window manager when AppState and a
    // manager exist; otherwise the pill is only shown.
    void show_recording_pill() override {
        auto app = handle();
        auto pill = app ? app->get_window(kPillWindowLabel) : std::nullopt;
        if (!pill) return;
        (void)pill->show();
        if (auto app_state = app->try_state<state::AppState>()) {
            if (auto manager = app_state->get_window_manager()) manager->set_pill_window(*pill);
        }
    }
    fw::Status emit(const std::string& event, const fw::Json& payload) override {
        auto app = handle();
        return app ? app->emit(event, payload) : fw::Status{};
    }
    // The pill-only emit's result is discarded, unlike emit above, which returns it.
    void tell_pill(const std::string& event, const fw::Json& payload) override {
        if (auto app = handle()) (void)emit_window_event(*app, kPillWindowLabel, event, payload);
    }
    void notify(const std::string& title, const std::string& body) override {
        if (auto app = handle()) (void)app->notifications().show(title, body);
    }

    bool signed_in() override {
        auto app = handle();
        // Uses the in-memory credentials only, so it reflects whatever the start-up load has
        // placed there so far.
        return app && read_initial_credentials(*app);
    }
    // Notifies, brings the dashboard forward when it exists, and tells it that access is required;
    // each of these results is discarded.
    void ask_to_sign_in() override {
        auto app = handle();
        if (!app) return;
        (void)app->notifications().show("Invalid Credentials", dictation::kInvalidCredentialsMessage);
        if (auto dashboard = app->get_window("dashboard")) {
            (void)dashboard->show();
            (void)dashboard->set_focus();
        }
        (void)emit_window_event_text(*app, "dashboard", "ai-access-required", dictation::kInvalidCredentialsMessage);
    }
    fw::Status load_recording_options() override {
        auto app = handle();
        if (!app) return fw::err("The application has ended");
        auto app_state = app->state<state::AppState>();
        if (!app_state) return app_state.failure();
        // The source's store opener only reports whether the settings store could be opened.
        const RecordingConfigSource source{app->runtime().clock(), *app_state.value()->recording_config_cache,
                                           [&app]() -> fw::Status {
                                               auto store = open_settings_store(*app);
                                               if (!store) return store.failure();
                                               return {};
                                           }};
        // The loaded config is discarded here; only its success or failure reaches the caller.
        if (auto config = load_recording_config(source); !config) return config.failure();
        return {};
    }
    std::optional<std::string> chosen_microphone() override {
        auto app = handle();
        return app ? commands::chosen_microphone(*app) : std::nullopt;
    }

    dictation::CaptureStart start_capture(const std::optional<std::string>& device, bool fast_timeout) override {
        auto app = handle();
        auto recorder = app ? app->state<audio::RecorderState>() : fw::err("The application has ended");
        // A missing application or recorder state becomes a Refused start carrying the error text.
        if (!recorder) return {dictation::CaptureStart::Kind::Refused, recorder.error()};
        return commands::start_capture(*app, *recorder.value(), device, fast_timeout);
    }
    dictation::CaptureStop stop_capture() override {
        auto recorder = recorder_state();
        // The answer is Unavailable with the error text and empty remaining fields when the
        // recorder state cannot be had.
        if (!recorder) return {dictation::CaptureStop::Answer::Unavailable, recorder.error(), {}, {}};
        return commands::stop_capture(*recorder.value());
    }
    fw::Result<std::optional<std::string>> discard_capture() override {
        auto recorder = recorder_state();
        if (!recorder) return recorder.failure();
        return commands::discard_capture(*recorder.value());
    }
    fw::Result<bool> capture_running() override {
        auto recorder = recorder_state();
        if (!recorder) return recorder.failure();
        return commands::capture_running(*recorder.value());
    }

    dictation::TranscriptionOutcome transcribe(const std::vector<std::uint8_t>& mp3) override {
        auto app = handle();
        // An ended application gives a default-constructed outcome.
        if (!app) return {};
        return transcribe_recording(*app, mp3);
    }
    dictation::WakePhrase wake_phrase(const std::string& transcript) override {
        auto wake = services::detect_wake_phrase(transcript);
        // Only the detected flag and the command are passed on to the dictation layer.
        return {wake.detected, std::move(wake.command)};
    }
    dictation::PasteOutcome paste(const std::string& text, std::function<bool()> may_set_clipboard,
                                  std::function<bool()> may_send_keys) override {
        auto app = handle();
        // An ended application gives Withdrawn with empty fields, and nothing is pasted.
        if (!app) return {dictation::PasteOutcome::Kind::Withdrawn, {}, {}, {}};
        return paste_transcript(*app, text, std::move(may_set_clipboard), std::move(may_send_keys));
    }

    // True only while the action manager is registered as application state.
    bool action_available() override { return action_state() != nullptr; }
    void clear_action_cancel() override {
        if (auto manager = action_state()) manager->clear_cancel();
    }
    bool action_cancel_requested() override {
        auto manager = action_state();
        return manager && manager->is_cancel_requested();
    }
    void begin_action() override {
        auto app = handle();
        auto manager = action_state();
        // Moves the action to processing only when both the application and the manager are
        // present.
        if (app && manager) manager->transition(services::ActionPhase::processing(), *app);
    }
    void run_action(const std::string& command) override {
        auto app = handle();
        auto manager = action_state();
        if (app && manager) run_voice_action_command(*app, *manager, command);
    }
    fw::Status cancel_action() override {
        auto app = handle();
        if (!app) return {};
        // Reuses the page command; its JSON result is dropped, and only a failure is passed on.
        auto cancelled = commands::cancel_action(*app);
        if (!cancelled) return cancelled.failure();
        return {};
    }
    void reset_action() override {
        if (auto manager = action_state()) manager->reset();
    }

    // Gives nullptr when no launcher is registered or its run is empty. Otherwise it gives a
    // closure that holds a copy of the handle and of run, and passes the session, the moved audio
    // and its size to run.
    TranscriptionStandIn transcription_stand_in() override {
        auto app = handle();
        auto launcher = app ? app->try_state<TranscriptionLauncher>() : nullptr;
        if (!launcher || !launcher->run) return nullptr;
        return [app = *app, run = launcher->run](const dictation::Session& session, std::vector<std::uint8_t> mp3,
                                                std::size_t size_kb) { run(app, session, std::move(mp3), size_kb); };
    }

private:
    std::optional<fw::AppHandle> handle() const {
        // A failed lock means the application has ended, and every caller treats the resulting
        // nullopt as that case.
        auto core = core_.lock();
        if (!core) return std::nullopt;
        return fw::AppHandle(std::move(core));
    }
    std::optional<fw::Window> window_of(Window window) const {
        auto app = handle();
        return app ? app->get_window(label_of(window)) : std::nullopt;
    }
    fw::Result<std::shared_ptr<audio::RecorderState>> recorder_state() const {
        auto app = handle();
        if (!app) return fw::err("The application has ended");
        return app->state<audio::RecorderState>();
    }
    std::shared_ptr<services::ActionStateManager> action_state() const {
        auto app = handle();
        return app ? app->try_state<services::ActionStateManager>() : nullptr;
    }

    // A weak pointer, so this object never keeps the application core alive.
    std::weak_ptr<fw::AppCore> core_;
    // Taken from the handle at construction, and returned by runtime() without checking the core.
    fw::Runtime* runtime_;
};

}  // namespace

// Each call builds a new adapter bound to the same application core.
std::shared_ptr<dictation::DictationDesktop> make_dictation_desktop(const fw::AppHandle& app) {
    return std::make_shared<AppDictationDesktop>(app);
}

}  // namespace tavrin::commands
