#include "dictation/decider.hpp"

#include <utility>

#include "dictation/cancel.hpp"
#include "dictation/start.hpp"
#include "dictation/stop.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "utils/logger.hpp"

namespace tavrin::dictation {
namespace {

// The key lines are the hotkey handler's; the request lines the recording commands'.
constexpr const char* kKeyTarget = utils::logger::kAppTarget;
constexpr const char* kTarget = kAudioCommandsTarget;
constexpr const char* kEscFirstPressEvent = "esc-first-press";
constexpr const char* kEscFirstPressText = "Press ESC again to cancel";

// A start is in line from its arrival until its turn is over, or until its task is dropped
// without running: later key presses stop it instead of starting again.
class StartInLine {
public:
    explicit StartInLine(std::shared_ptr<KeyPresses> keys) : keys_(std::move(keys)) {}
    StartInLine(const StartInLine&) = delete;
    StartInLine& operator=(const StartInLine&) = delete;
    ~StartInLine() { done(); }
    void done() {
        if (!std::exchange(done_, true)) keys_->start_done();
    }

private:
    std::shared_ptr<KeyPresses> keys_;
    bool done_ = false;
};

}  // namespace

struct KeyTasks {
    const char* mode;
    const char* start_task;
    const char* stop_task;
};

namespace {

constexpr KeyTasks kPushToTalkTasks{"PTT", "hotkey_ptt_start", "hotkey_ptt_stop"};
constexpr KeyTasks kToggleTasks{"Toggle", "hotkey_toggle_start", "hotkey_toggle_stop"};

// The text a stop returns is meant for the page command; nobody reads it here.
void log_stop(const char* mode, const fw::Result<std::string>& stopped) {
    if (!stopped) {
        fw::log::error(kKeyTarget, "{}: Error stopping recording: {}", mode, stopped.error());
        return;
    }
    fw::log::info(kKeyTarget, "{}: Recording stopped successfully", mode);
}

bool escape_cancels_in(RecordingState flow) {
    // Escape stays the cancel key while a voice action runs: a double press cancels the action.
    // The stop's own moment counts too, so no press between the recording and its paste is lost.
    return flow == RecordingState::Recording || flow == RecordingState::Stopping ||
           flow == RecordingState::Transcribing || flow == RecordingState::ExecutingAction;
}

}  // namespace

Decider::Decider(std::shared_ptr<Dictations> dictations, std::shared_ptr<DictationDesktop> desktop)
    : escape_(std::make_shared<EscapePress>()), flow_(dictations, std::move(desktop), escape_),
      keys_(std::make_shared<KeyPresses>(*dictations)) {}

fw::Status Decider::start(bool fast_timeout) const {
    Ticket ticket = keys_->arrive_to_start();
    StartInLine in_line(keys_);
    const auto held = flow_.dictations().wait_turn(std::move(ticket));
    const fw::Status started = start_dictation(flow_, held, fast_timeout);
    in_line.done();
    return started;
}

fw::Result<std::string> Decider::stop() const {
    // A first Escape pressed while recording is forgotten where the stop arrives: presses from
    // here on are the ones that may still cancel the transcription and its paste.
    escape_->forget();
    const auto held = flow_.dictations().lock();
    return stop_dictation(flow_, held);
}

Ticket Decider::arrive_to_cancel() const {
    fw::log::info(kTarget, "=== CANCEL RECORDING CALLED ===");
    // Raised where the cancel arrives, so a stop or a transcription that runs before its turn
    // drops its work.
    flow_.dictations().raise_cancel();
    fw::log::info(utils::logger::kAppTarget, "Recording cancellation requested");
    fw::log::info(kTarget, "Cancellation requested in app state");
    return flow_.dictations().arrive();
}

fw::Status Decider::cancel_in_turn(Ticket ticket) const {
    const auto held = flow_.dictations().wait_turn(std::move(ticket));
    return cancel_dictation(flow_, held);
}

fw::Status Decider::cancel() const { return cancel_in_turn(arrive_to_cancel()); }

fw::Status Decider::change_microphone() const {
    DictationDesktop& desktop = flow_.desktop();
    Dictations& dictations = flow_.dictations();
    const auto held = dictations.lock();
    auto running = desktop.capture_running();
    if (!running) return running.failure();
    // A capture that ended by itself reads as not running and waits for its stop.
    if (!running.value()) return {};

    fw::log::info(kSettingsCommandsTarget, "Recording in progress, stopping it before changing microphone");
    flow_.move_flow(RecordingState::Stopping, std::nullopt);
    std::optional<std::string> failure;
    if (auto dropped = desktop.discard_capture()) {
        fw::log::info(kSettingsCommandsTarget, "Recording stopped: {}", dropped.value().value_or(""));
    } else {
        fw::log::warn(kSettingsCommandsTarget, "Failed to stop recording: {}", dropped.error());
        failure = dropped.error();
    }
    // Over for the user as after any other stop that transcribes nothing.
    end_without_transcription(flow_, held, dictations.live(held), failure);
    return {};
}

void Decider::capture_failed() const {
    const auto held = flow_.dictations().lock();
    // A stop, a cancel or the start itself has dealt with it already.
    if (flow_.flow() != RecordingState::Recording) return;
    auto running = flow_.desktop().capture_running();
    if (!running || running.value()) return;
    fw::log::warn(kTarget, "The capture ended by itself: stopping the recording");
    log_stop("Capture", stop_dictation(flow_, held));
}

void Decider::quit() const {
    Dictations& dictations = flow_.dictations();
    const auto held = dictations.lock();
    const Session session = dictations.live(held);
    dictations.close(held);
    auto dropped = flow_.desktop().discard_capture();
    // A capture that failed has ended already.
    if (!dropped || !dropped.value()) return;
    fw::log::info(kTarget, "Recording ended for exit: {}", *dropped.value());
    // Over as a recording stopped without transcription (the flow only reaches Idle through
    // Stopping), with Escape given back quietly as after a cancel.
    flow_.move_flow(RecordingState::Stopping, std::nullopt);
    end_without_transcription(flow_, held, session, std::nullopt, EscapeRelease::AfterCancel);
}

// ---- key events

void Decider::start_from_key(const KeyTasks& key, Ticket ticket) const {
    auto in_line = std::make_shared<StartInLine>(keys_);
    (void)flow_.desktop().spawn(key.start_task,
                                [decider = *this, mode = key.mode, ticket = std::move(ticket), in_line]() mutable {
                                    const auto held = decider.flow_.dictations().wait_turn(std::move(ticket));
                                    const fw::Status started = start_dictation(decider.flow_, held, false);
                                    if (started) {
                                        fw::log::info(kKeyTarget, "{}: Recording started successfully", mode);
                                    } else {
                                        fw::log::error(kKeyTarget, "{}: Error starting recording: {}", mode,
                                                       started.error());
                                        // Refused because another start came first: that
                                        // recording keeps its flow.
                                        if (started.code() != StartErrc::CannotStart) {
                                            decider.flow_.move_flow(RecordingState::Error, started.error());
                                        }
                                    }
                                    // Over once the flow shows how it ended, so the press that
                                    // follows is decided against that.
                                    in_line->done();
                                });
}

void Decider::stop_from_key(const KeyTasks& key, Ticket ticket, bool behind_start) const {
    // As for a page's stop: forgotten where the stop arrives, not at its turn.
    escape_->forget();
    (void)flow_.desktop().spawn(
        key.stop_task,
        [decider = *this, mode = key.mode, ticket = std::move(ticket), behind_start]() mutable {
            const auto held = decider.flow_.dictations().wait_turn(std::move(ticket));
            if (behind_start) {
                const RecordingState flow = decider.flow_.flow();
                if (flow != RecordingState::Starting && flow != RecordingState::Recording) {
                    fw::log::debug(kKeyTarget, "{}: Nothing to stop: the start before it began no recording", mode);
                    return;
                }
                fw::log::info(kKeyTarget, "{}: Stopping recording asked for during the start", mode);
            }
            log_stop(mode, stop_dictation(decider.flow_, held));
        });
}

void Decider::push_to_talk_key(bool pressed) const {
    if (pressed) {
        fw::log::info(kKeyTarget, "PTT: Key pressed");
        KeyOutcome decided = keys_->start_press();
        switch (decided.decision) {
            case KeyDecision::StartInFlight: fw::log::debug(kKeyTarget, "PTT: A start is already in progress"); return;
            case KeyDecision::Start:
                fw::log::info(kKeyTarget, "PTT: Starting recording");
                start_from_key(kPushToTalkTasks, std::move(*decided.ticket));
                return;
            default: return;
        }
    }
    fw::log::info(kKeyTarget, "PTT: Key released");
    KeyOutcome decided = keys_->stop_press();
    switch (decided.decision) {
        case KeyDecision::StopRemembered:
            fw::log::info(kKeyTarget, "PTT: Stopping recording once it has started");
            stop_from_key(kPushToTalkTasks, std::move(*decided.ticket), true);
            return;
        case KeyDecision::StopAlreadyRemembered:
            fw::log::info(kKeyTarget, "PTT: Stopping recording once it has started");
            return;
        case KeyDecision::Stop:
            fw::log::info(kKeyTarget, "PTT: Stopping recording");
            stop_from_key(kPushToTalkTasks, std::move(*decided.ticket), false);
            return;
        default: return;
    }
}

void Decider::toggle_pressed() const {
    KeyOutcome decided = keys_->toggle_press();
    switch (decided.decision) {
        case KeyDecision::StopRemembered:
            fw::log::info(kKeyTarget, "Toggle: Stopping recording once it has started");
            stop_from_key(kToggleTasks, std::move(*decided.ticket), true);
            return;
        case KeyDecision::StopAlreadyRemembered:
            fw::log::debug(kKeyTarget, "Toggle: Ignoring hotkey, a stop is already asked for");
            return;
        case KeyDecision::Stop:
            fw::log::info(kKeyTarget, "Toggle: Stopping recording via hotkey");
            stop_from_key(kToggleTasks, std::move(*decided.ticket), false);
            return;
        case KeyDecision::Start:
            fw::log::info(kKeyTarget, "Toggle: Starting recording via hotkey");
            start_from_key(kToggleTasks, std::move(*decided.ticket));
            return;
        case KeyDecision::StartInFlight:
        case KeyDecision::Ignored:
            fw::log::debug(kKeyTarget, "Toggle: Ignoring hotkey in state {}", log_name(decided.flow));
            return;
    }
}

void Decider::recording_key(HotkeyMode mode, bool pressed) const {
    if (mode == HotkeyMode::PushToTalk) {
        push_to_talk_key(pressed);
    } else if (pressed) {
        toggle_pressed();
    }
}

void Decider::second_escape_press(RecordingState flow) const {
    DictationDesktop& desktop = flow_.desktop();
    const bool action = flow == RecordingState::ExecutingAction;
    if (action) {
        fw::log::info(kKeyTarget, "Second ESC press detected, cancelling voice action");
    } else {
        fw::log::info(kKeyTarget, "Second ESC press detected, cancelling recording");
    }
    if (!action) desktop.hide(Window::Toast);
    escape_->forget();
    if (action) {
        (void)desktop.spawn("hotkey_esc_cancel_action", [decider = *this] {
            // The toast stays up to tell that the action was cancelled, unless the action's
            // end has taken it down already.
            (void)decider.flow_.keep_toast_up();
            if (auto cancelled = decider.flow_.desktop().cancel_action(); !cancelled) {
                fw::log::error(kKeyTarget, "Failed to cancel voice action: {}", cancelled.error());
            }
        });
        return;
    }
    (void)desktop.spawn("hotkey_esc_cancel", [decider = *this, ticket = arrive_to_cancel()]() mutable {
        if (auto cancelled = decider.cancel_in_turn(std::move(ticket)); !cancelled) {
            fw::log::error(kKeyTarget, "Failed to cancel recording: {}", cancelled.error());
        }
    });
}

void Decider::first_escape_press(RecordingState flow) const {
    DictationDesktop& desktop = flow_.desktop();
    fw::log::info(kKeyTarget, "First ESC press detected during recording");
    escape_->note_first();
    (void)desktop.emit(kEscFirstPressEvent, fw::Json(kEscFirstPressText));
    if (desktop.window_exists(Window::Toast)) {
        // On a task: showing the toast waits for the main thread, which this is.
        const bool pressed_in_action = flow == RecordingState::ExecutingAction;
        (void)desktop.spawn("toast_auto_hide_task", [hint = flow_, escape = escape_, pressed_in_action] {
            // A second press came first: the hint has nothing left to say.
            if (!escape->first_seen()) return;
            // The toast of a running action stays up until the action's own reset: the hint is
            // shown in it while it is up, and never on its own, so it is never left behind.
            if (pressed_in_action || hint.flow() == RecordingState::ExecutingAction) {
                if (hint.keep_toast_up()) fw::log::info(kKeyTarget, "Toast window shown for ESC feedback");
                return;
            }
            const std::uint64_t shown = hint.show_toast_window();
            fw::log::info(kKeyTarget, "Toast window shown for ESC feedback");
            fw::this_task::sleep(hint.desktop().runtime(), kEscapeHintDisplayTime);
            // A newer dictation has shown the toast since: its own hide takes it down.
            if (hint.hide_toast_window(shown)) fw::log::debug(kKeyTarget, "Toast auto-hidden after 2s");
        });
    } else {
        fw::log::warn(kKeyTarget, "Toast window not found");
    }
    fw::TaskHandle timeout = desktop.spawn("esc_timeout_task", [flow = flow_, escape = escape_] {
        fw::this_task::sleep(flow.desktop().runtime(), kEscapeSecondPressWindow);
        escape->expired();
        fw::log::debug(kKeyTarget, "ESC timeout expired, resetting state");
    });
    if (escape_->keep_timeout(std::move(timeout))) {
        fw::log::debug(kKeyTarget, "Aborted previous ESC timeout handle");
    }
}

void Decider::escape_pressed() const {
    const RecordingState flow = flow_.flow();
    fw::log::debug(kKeyTarget, "Current recording state: {}", log_name(flow));
    if (!escape_cancels_in(flow)) return;
    if (escape_->first_seen()) {
        second_escape_press(flow);
    } else {
        first_escape_press(flow);
    }
}

}  // namespace tavrin::dictation
