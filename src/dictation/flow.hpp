#pragma once
// The steps of a dictation that change what the user sees, and the delayed resets after them,
// on the desktop the dictation changes (dictation/desktop.hpp), so they run without an application.
// Each step runs under the dictation lock and acts only while its dictation is live: the flow
// and the Escape key change together, and a step of an ended dictation touches nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dictation/desktop.hpp"
#include "dictation/dictation.hpp"
#include "dictation/escape_press.hpp"
#include "dictation/state_machine.hpp"
#include "framework/json.hpp"
#include "framework/runtime.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::dictation {

// A reported failure stays on the pill this long.
inline constexpr std::chrono::milliseconds kPillResetDelay{2500};
// The toast's time on screen after a voice action ended, before everything rests again.
inline constexpr std::chrono::seconds kEndOfActionDelay{3};

// The register of one application and its desktop, and the decider's first Escape press, which
// the steps that give Escape back forget. Copies share them; the delayed resets keep a copy
// while they wait.
class DictationFlow {
public:
    DictationFlow(std::shared_ptr<Dictations> dictations, std::shared_ptr<DictationDesktop> desktop,
                  std::shared_ptr<EscapePress> escape)
        : dictations_(std::move(dictations)), desktop_(std::move(desktop)), escape_(std::move(escape)) {}

    Dictations& dictations() const { return *dictations_; }
    DictationDesktop& desktop() const { return *desktop_; }
    // The same dictations and Escape press on another desktop (one that watches this one's).
    DictationFlow on_desktop(std::shared_ptr<DictationDesktop> desktop) const {
        return DictationFlow(dictations_, std::move(desktop), escape_);
    }

    // The recording flow now, and a change of it: vetted and logged by the dictations' cell,
    // then announced; a refused change leaves the flow as it was.
    RecordingState flow() const { return dictations_->flow(); }
    void move_flow(RecordingState to, const std::optional<std::string>& error = std::nullopt) const;
    // Escape back to the other programs, its first press forgotten with it.
    void release_escape(EscapeRelease how) const;
    // A first Escape press made so far no longer counts (a start, a hand-over to an action).
    void forget_first_escape() const { escape_->forget(); }

    // The flow is in one of the states a transcription moves it through.
    static bool in_transcription(RecordingState flow);

    // Runs `step` under the dictation lock while the dictation is live; false, without running
    // it, once it has ended.
    template <class Step>
    bool while_live(const Session& session, Step&& step) const {
        if (!session) return false;
        auto held = dictations_->lock();
        if (!dictations_->is_live(held, *session)) return false;
        step();
        return true;
    }

    // Moves the flow from Stopping to Transcribing. False, and nothing changed, when the
    // dictation has ended (a cancel came first) or the calling task was aborted; a refused move
    // (the flow elsewhere) does not stop the transcription.
    bool begin_transcription(const Session& session) const;
    // The transcription is over: gives Escape back and moves the flow to `to` while the flow is
    // still the transcription's; a move to Idle ends the dictation. False when the dictation
    // has ended, and then nothing is changed.
    bool end_transcription(const Session& session, RecordingState to,
                           const std::optional<std::string>& error = std::nullopt) const;
    // The transcription is over but the flow stays where it is for a moment: only Escape is
    // given back.
    void release_escape_after_transcription(const Session& session) const;
    // The dictation has done its work: Escape back, the flow at Idle, the pill hidden, and the
    // dictation ended. False when it had ended already.
    bool finish(const Session& session) const;
    // Hands the dictation to its voice action: the flow to ExecutingAction and the pill hidden;
    // Escape stays, a double Escape then cancels the action. False when the dictation has ended.
    bool hand_over_to_action(const Session& session) const;
    // The voice action has run: Escape goes back to the other programs while the outcome shows.
    void release_escape_after_action(const Session& session) const;

    // The event `kind` with `payload` for every page, then the toast window shown and hidden
    // again `shown_for` later.
    void show_toast(const std::string& kind, const fw::Json& payload, std::chrono::milliseconds shown_for) const;
    // The toast window shown for the latest dictation; the number its hide carries.
    std::uint64_t show_toast_window() const;
    // The toast window shown again within the showing that is up, whose hide is still to come;
    // false, showing nothing, when none is up.
    bool keep_toast_up() const;
    // Hides the toast unless a newer dictation has shown it since the showing `toast_number`;
    // answers whether it did.
    bool hide_toast_window(std::uint64_t toast_number) const;
    // Hides the toast once `delay` is over, unless a newer dictation has shown it since the
    // showing `toast_number`; a later toast of the same dictation does not put it off. The
    // handle is only for waiting.
    fw::TaskHandle hide_toast_after_delay(std::chrono::milliseconds delay, std::uint64_t toast_number) const;
    // The toast window shown for the action of a live dictation; the number the end-of-action
    // reset hides it with, 0 when it was not shown.
    std::uint64_t show_action_toast(const Session& session) const;

    // 2.5 s later: the flow to Idle, the pill hidden and the dictation ended, so that a
    // reported failure stays on screen for a moment. A live newer dictation's flow and pill are
    // left alone; after a newer start that failed, the pill is hidden all the same.
    fw::TaskHandle pill_reset_after_delay(Session session) const;
    // 3 s after a voice action: its action state, the flow and the toast go back to rest, each
    // only while no newer dictation has taken it (a cancel may have ended this dictation while
    // its action ran on, and a new one may have begun since).
    fw::TaskHandle reset_after_action(Session session, std::uint64_t toast_number) const;

private:
    std::shared_ptr<Dictations> dictations_;
    std::shared_ptr<DictationDesktop> desktop_;
    std::shared_ptr<EscapePress> escape_;
};

}  // namespace tavrin::dictation
