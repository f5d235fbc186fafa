#include "shell/hotkey_tasks.hpp"

#include <string>

#include "audio/recorder.hpp"
#include "commands/audio.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "commands/toast.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = "tavrin_app_lib";

// `mode` ("Toggle" or "PTT") begins every log line of a start or stop.
void start_task(fw::AppHandle& app, const char* mode) {
    auto recorder = app.state<audio::RecorderState>();
    fw::Status started = recorder ? commands::start_recording(app, *recorder.value(), false)
                                  : fw::Status(fw::err(recorder.error()));
    if (started) {
        fw::log::info(kAppTarget, "{}: Recording started successfully", mode);
        return;
    }
    fw::log::error(kAppTarget, "{}: Error starting recording: {}", mode, started.error());
    state::transition_state(app, RecordingState::Error, started.error());
}

void stop_task(fw::AppHandle& app, const char* mode) {
    auto recorder = app.state<audio::RecorderState>();
    if (!recorder) {
        fw::log::error(kAppTarget, "{}: Error stopping recording: {}", mode, recorder.error());
        return;
    }
    // The text a stop returns is meant for the page command; nobody reads it here.
    if (auto stopped = commands::stop_recording(app, *recorder.value()); !stopped) {
        fw::log::error(kAppTarget, "{}: Error stopping recording: {}", mode, stopped.error());
        return;
    }
    fw::log::info(kAppTarget, "{}: Recording stopped successfully", mode);
}

}  // namespace

void hotkey_toggle_start(fw::AppHandle app) { start_task(app, "Toggle"); }
void hotkey_ptt_start(fw::AppHandle app) { start_task(app, "PTT"); }
void hotkey_toggle_stop(fw::AppHandle app) { stop_task(app, "Toggle"); }
void hotkey_ptt_stop(fw::AppHandle app) { stop_task(app, "PTT"); }

void hotkey_esc_cancel(fw::AppHandle app) {
    if (auto cancelled = commands::cancel_recording(app); !cancelled) {
        fw::log::error(kAppTarget, "Failed to cancel recording: {}", cancelled.error());
    }
}

void toast_auto_hide_task(fw::AppHandle app) {
    fw::this_task::sleep(app.runtime(), kEscapeHintDisplayTime);
    auto toast = app.get_window(kToastWindowLabel);
    if (!toast) return;
    (void)toast->hide();
    fw::log::debug(kAppTarget, "Toast auto-hidden after 2s");
}

void esc_timeout_task(fw::AppHandle app) {
    fw::this_task::sleep(app.runtime(), kEscapeSecondPressWindow);
    if (auto app_state = app.try_state<state::AppState>()) app_state->escape_pending->store(false);
    fw::log::debug(kAppTarget, "ESC timeout expired, resetting state");
}

}  // namespace tavrin
