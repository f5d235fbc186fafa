#include "shell/hotkey_tasks.hpp"

#include <string>
#include <utility>

#include "audio/recorder.hpp"
#include "commands/action.hpp"
#include "commands/audio.hpp"
#include "commands/dictation_steps.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "commands/toast.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;

// The text a stop returns is meant for the page command; nobody reads it here.
void log_stop(const char* mode, const fw::Result<std::string>& stopped) {
    if (!stopped) {
        fw::log::error(kAppTarget, "{}: Error stopping recording: {}", mode, stopped.error());
        return;
    }
    fw::log::info(kAppTarget, "{}: Recording stopped successfully", mode);
}

// Ends the start in flight; whether a stop was asked for meanwhile.
bool finish_start_in_flight(const fw::AppHandle& app) {
    auto dictations = commands::dictations_of(app);
    return dictations && dictations->finish_start();
}

// `mode` ("Toggle" or "PTT") begins every log line of a start or stop.
void start_task(fw::AppHandle& app, const char* mode) {
    // The start is over on every way out of here, or every later press would be absorbed.
    struct EndInFlight {
        const fw::AppHandle& app;
        bool ended = false;
        bool end() { return std::exchange(ended, true) ? false : finish_start_in_flight(app); }
        ~EndInFlight() { (void)end(); }
    } in_flight{app};

    auto recorder = app.state<audio::RecorderState>();
    if (!recorder) {
        fw::log::error(kAppTarget, "{}: Error starting recording: {}", mode, recorder.error());
        (void)in_flight.end();
        state::transition_state(app, RecordingState::Error, recorder.error());
        return;
    }
    // Decided while the start still holds the dictation lock: the flow moved to Error is this
    // failed start's, and a stop asked for meanwhile runs before any other start can begin.
    const auto after = [&](const fw::Status& started) {
        if (started) {
            fw::log::info(kAppTarget, "{}: Recording started successfully", mode);
            if (!in_flight.end()) return false;
            // The key was let go (or pressed again) while the start ran: the microphone stops now.
            fw::log::info(kAppTarget, "{}: Stopping recording asked for during the start", mode);
            return true;
        }
        fw::log::error(kAppTarget, "{}: Error starting recording: {}", mode, started.error());
        // Over before the flow shows Error, so the press that follows starts again.
        const bool stop_asked = in_flight.end();
        // Refused because another start (a page's) came first: that recording keeps its flow,
        // and a stop asked for meanwhile was meant for it.
        if (started.code() == commands::StartRecordingErrc::CannotStart) {
            if (stop_asked) fw::log::info(kAppTarget, "{}: Stopping recording asked for during the start", mode);
            return stop_asked;
        }
        state::transition_state(app, RecordingState::Error, started.error());
        return false;
    };
    auto outcome = commands::start_recording(app, *recorder.value(), false, after);
    if (outcome.stopped) log_stop(mode, *outcome.stopped);
}

void stop_task(fw::AppHandle& app, const char* mode) {
    auto recorder = app.state<audio::RecorderState>();
    if (!recorder) {
        fw::log::error(kAppTarget, "{}: Error stopping recording: {}", mode, recorder.error());
        return;
    }
    log_stop(mode, commands::stop_recording(app, *recorder.value()));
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

void hotkey_esc_cancel_action(fw::AppHandle app) {
    if (auto cancelled = commands::cancel_action(app); !cancelled) {
        fw::log::error(kAppTarget, "Failed to cancel voice action: {}", cancelled.error());
    }
}

void toast_auto_hide_task(fw::AppHandle app, std::uint64_t shown_for) {
    fw::this_task::sleep(app.runtime(), kEscapeHintDisplayTime);
    // A newer dictation's toast stays.
    if (!toast_hide_allowed(app, shown_for)) return;
    auto toast = app.get_window(kToastWindowLabel);
    if (!toast) return;
    (void)toast->hide();
    fw::log::debug(kAppTarget, "Toast auto-hidden after 2s");
}

void esc_timeout_task(fw::AppHandle app) {
    fw::this_task::sleep(app.runtime(), kEscapeSecondPressWindow);
    if (auto app_state = app.try_state<state::AppState>()) app_state->dictations->first_escape_expired();
    fw::log::debug(kAppTarget, "ESC timeout expired, resetting state");
}

}  // namespace tavrin
