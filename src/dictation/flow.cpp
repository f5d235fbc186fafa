/*
 * Carries out the steps a dictation takes on the desktop. Each step takes the dictation lock,
 * checks that its session is still live, then moves and announces the recording flow, gives Escape
 * back and hides windows through the desktop. The transcription's steps begin it and end it. An
 * action's steps hand over to it, give Escape back and reset after a delay, and that reset ends
 * the session through finish. Toast showings are numbered, so a delayed hide acts only on the
 * showing it was given. The delayed tasks capture a copy of the flow and start nothing once the
 * register is closed.
 */
#include "dictation/flow.hpp"

#include "framework/log.hpp"

namespace tavrin::dictation {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

}  // namespace

bool DictationFlow::in_transcription(RecordingState flow) {
    // Stopping and Transcribing both count, so a step taken while the stop is still settling is
    // treated like one taken during the transcription.
    return flow == RecordingState::Stopping || flow == RecordingState::Transcribing;
}

void DictationFlow::move_flow(RecordingState to, const std::optional<std::string>& error) const {
    // Refused or not, the outcome is announced: the pages get the state now and the error that was
    // asked with.
    desktop_->announce_flow(dictations_->move_flow(to, error));
}

void DictationFlow::release_escape(EscapeRelease how) const {
    desktop_->release_escape(how);
    // Giving Escape back also clears a pending first press and aborts its time-out, so a later
    // Escape starts afresh.
    forget_first_escape();
}

bool DictationFlow::begin_transcription(const Session& session) const {
    if (!session) return false;
    auto held = dictations_->lock();
    // Both checks are made under the turn: a cancel that got its turn first has ended the session
    // and aborted this task, and either check then returns false.
    if (fw::this_task::is_aborted() || !dictations_->is_live(held, *session)) {
        fw::log::debug(kTarget, "Transcription not started: the dictation was cancelled");
        return false;
    }
    // Refused when the flow is elsewhere; the transcription goes on all the same, since only
    // the dictation's end may stop it.
    move_flow(RecordingState::Transcribing, std::nullopt);
    return true;
}

bool DictationFlow::end_transcription(const Session& session, RecordingState to,
                                      const std::optional<std::string>& error) const {
    // Without a session there is nothing to end: false.
    if (!session) return false;
    auto held = dictations_->lock();
    if (!dictations_->is_live(held, *session)) {
        fw::log::debug(kTarget, "Transcription ended after its dictation was cancelled or superseded");
        return false;
    }
    // A stop during the transcription has taken the flow to Idle and Escape back already.
    if (in_transcription(flow())) {
        release_escape(EscapeRelease::AfterStop);
        move_flow(to, error);
    }
    // Only an end at Idle ends the dictation; an end in Error, for example, leaves the session
    // live.
    if (to == RecordingState::Idle) dictations_->end(held, *session);
    return true;
}

void DictationFlow::release_escape_after_transcription(const Session& session) const {
    if (!session) return;
    auto held = dictations_->lock();
    // Gives Escape back only for a live session whose flow is still in Stopping or Transcribing.
    if (dictations_->is_live(held, *session) && in_transcription(flow())) release_escape(EscapeRelease::AfterStop);
}

bool DictationFlow::finish(const Session& session) const {
    if (!session) return false;
    auto held = dictations_->lock();
    if (!dictations_->is_live(held, *session)) return false;
    const RecordingState now = flow();
    // Escape is given back only from Stopping, Transcribing or ExecutingAction; from any other
    // state the flow still goes to Idle and the pill is hidden.
    if (in_transcription(now) || now == RecordingState::ExecutingAction) release_escape(EscapeRelease::AfterStop);
    move_flow(RecordingState::Idle, std::nullopt);
    desktop_->hide(Window::Pill);
    dictations_->end(held, *session);
    return true;
}

bool DictationFlow::hand_over_to_action(const Session& session) const {
    if (!session) return false;
    auto held = dictations_->lock();
    if (!dictations_->is_live(held, *session)) return false;
    // Only a first Escape press made while transcribing is forgotten.
    forget_first_escape();
    move_flow(RecordingState::ExecutingAction, std::nullopt);
    desktop_->hide(Window::Pill);
    // Marks the action state as this session's, so reset_after_action resets it only when no newer
    // action has taken it over.
    dictations_->note_action_of(session->number());
    return true;
}

void DictationFlow::release_escape_after_action(const Session& session) const {
    if (!session) return;
    auto held = dictations_->lock();
    if (dictations_->is_live(held, *session) && flow() == RecordingState::ExecutingAction) {
        release_escape(EscapeRelease::AfterStop);
    }
}

void DictationFlow::show_toast(const std::string& kind, const fw::Json& payload,
                               std::chrono::milliseconds shown_for) const {
    // A kind the framework refuses as an event name is simply not heard.
    (void)desktop_->emit(kind, payload);
    // Without a toast window the event still goes out, but no showing is counted and no hide is
    // spawned.
    if (!desktop_->window_exists(Window::Toast)) return;
    (void)hide_toast_after_delay(shown_for, show_toast_window());
}

std::uint64_t DictationFlow::show_toast_window() const {
    // Returns the showing's number from the register's ToastShowings; the window itself is shown
    // through the callback.
    return dictations_->toast().show([this] { desktop_->show(Window::Toast); });
}

bool DictationFlow::keep_toast_up() const {
    return dictations_->toast().keep_up([this] { desktop_->show(Window::Toast); });
}

bool DictationFlow::hide_toast_window(std::uint64_t toast_number) const {
    return dictations_->toast().hide(toast_number, [this] { desktop_->hide(Window::Toast); });
}

fw::TaskHandle DictationFlow::hide_toast_after_delay(std::chrono::milliseconds delay,
                                                     std::uint64_t toast_number) const {
    // Once the register is closed, an empty handle is returned and nothing is spawned.
    if (dictations_->closed()) return {};
    // The flow is copied into the task, so the task does not depend on this object outliving the
    // delay.
    return desktop_->spawn("hide_toast_after_delay", [flow = *this, delay, toast_number] {
        fw::this_task::sleep(flow.desktop_->runtime(), delay);
        flow.hide_toast_window(toast_number);
    });
}

std::uint64_t DictationFlow::show_action_toast(const Session& session) const {
    std::uint64_t toast_number = 0;
    // toast_number stays 0 when the toast window is missing.
    const bool live = while_live(session, [&] {
        if (desktop_->window_exists(Window::Toast)) {
            fw::log::debug(kTarget, "[TOAST] Showing toast window for action feedback");
            toast_number = show_toast_window();
        } else {
            fw::log::error(kTarget, "[TOAST] Toast window not found!");
        }
    });
    // Not shown for an ended dictation: a hide of it would be a newer one's.
    return live ? toast_number : 0;
}

fw::TaskHandle DictationFlow::pill_reset_after_delay(Session session) const {
    if (dictations_->closed()) return {};
    return desktop_->spawn("pill_reset_after_delay", [flow = *this, session = std::move(session)] {
        fw::this_task::sleep(flow.desktop_->runtime(), kPillResetDelay);
        // Decided under the lock a start takes: a live newer dictation's flow and pill are left alone.
        auto held = flow.dictations_->lock();
        // The sleep is over before the lock is taken, so the decision sees the register as it is
        // after the delay.
        auto live = flow.dictations_->live(held);
        if (live && live != session) {
            fw::log::debug(kWindowCommandsTarget, "Pill reset skipped: a new recording has started");
            return;
        }
        // The flow is this dictation's own, or nobody's when no dictation ran.
        if (live || !session) flow.move_flow(RecordingState::Idle, std::nullopt);
        flow.desktop_->hide(Window::Pill);
        // Here live is this same session, so the reset ends it.
        if (live) flow.dictations_->end(held, *live);
    });
}

fw::TaskHandle DictationFlow::reset_after_action(Session session, std::uint64_t toast_number) const {
    if (dictations_->closed()) return {};
    return desktop_->spawn("toast_reset_after_action", [flow = *this, session = std::move(session), toast_number] {
        fw::this_task::sleep(flow.desktop_->runtime(), kEndOfActionDelay);
        {
            auto held = flow.dictations_->lock();
            // Resets the action state only while it is still this session's: if session 7's action
            // was noted after session 5's, the reset for 5 leaves it alone.
            if (session && flow.dictations_->action_still_of(session->number())) flow.desktop_->reset_action();
        }
        (void)flow.finish(session);
        // The toast hide runs whatever finish returned, and uses this showing's number.
        flow.hide_toast_window(toast_number);
    });
}

}  // namespace tavrin::dictation
