#pragma once
// One dictation from its start to its end, and the application's register of them. A dictation
// owns the tasks that carry it on (transcription, result, paste) and aborts them when it ends;
// every step that moves the flow, shows or hides the pill or the toast, or touches the clipboard
// asks its dictation first, under the dictation lock, so a task of an ended dictation changes
// nothing the user sees. Needs no application: tests drive it with plain task handles.
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <optional>
#include <string>

#include "dictation/desktop.hpp"
#include "dictation/request_line.hpp"
#include "dictation/state_machine.hpp"
#include "dictation/toast_showings.hpp"
#include "framework/guarded.hpp"
#include "framework/runtime.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::dictation {

class Dictations;

class DictationSession {
public:
    explicit DictationSession(std::uint64_t number) : number_(number) {}
    DictationSession(const DictationSession&) = delete;
    DictationSession& operator=(const DictationSession&) = delete;

    // Counts the starts of one application, from 1.
    std::uint64_t number() const { return number_; }
    // Decisions read it under the dictation lock; without the lock it is only a hint.
    bool ended() const { return ended_.load(); }
    // The paste's keystroke has started: a cancel no longer applies to this dictation.
    bool paste_committed() const { return paste_committed_.load(); }
    // The paste's keystroke may start: false once the dictation has ended or a cancel has been
    // asked for; true marks the paste committed. Decided with the dictation's end in one step,
    // so a cancel either ends the dictation before the keystroke or finds the paste committed;
    // no turn in the line is needed.
    bool commit_paste(bool cancel_asked);
    // Keeps a task that ends with the dictation; one given after the end is aborted at once.
    void own(fw::TaskHandle task);

private:
    friend class Dictations;
    // Marks the end and aborts every task still kept (the calling one included: it ends at its
    // next wait, and the steps it takes before that ask the dictation first).
    void end();
    // The same unless the paste is committed; false then, and nothing ended.
    bool end_unless_pasting();

    const std::uint64_t number_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> paste_committed_{false};
    std::mutex tasks_mutex_;
    std::vector<fw::TaskHandle> tasks_;
};

using Session = std::shared_ptr<DictationSession>;

// One change of the recording flow asked for, and what came of it.
struct FlowChange {
    RecordingState from = RecordingState::Idle;
    RecordingState requested = RecordingState::Idle;
    // The state now: the requested one, or `from` when the change was refused.
    RecordingState now = RecordingState::Idle;
    bool refused = false;
    // The error the change was asked with (the state's error while it lasts).
    std::optional<std::string> error;
};

// "Cannot transition from X to Y": why a change was refused.
std::string refusal_text(const FlowChange& change);

// The recording flow as readers see it, beside the state machine that vets every change;
// `current` always equals the machine's own state.
struct FlowCell {
    RecordingStateMachine state_machine;
    RecordingState current = RecordingState::Idle;
};

// One per application (kept in AppState): two applications in one process share nothing.
// Besides the register it holds what the dictation's steps share: the flow cell, the cancel
// flag and the transcription task of the last stop. What a key press or an Escape means is the
// decider's (dictation/decider.hpp).
class Dictations {
public:
    // The dictation lock is a line: a request (a start, stop, cancel, microphone change or
    // quit) takes its place where it arrives, without waiting (the key handler on the main
    // thread does), and its turn comes once every request that arrived before it is done. The
    // steps that change what the user sees queue the same way. Never waited for on the main thread.
    using Lock = Turn;
    Ticket arrive() { return line_->arrive(); }
    Turn wait_turn(Ticket ticket) { return line_->wait_turn(std::move(ticket)); }
    Lock lock() { return wait_turn(arrive()); }
    // How many requests and steps have taken their place so far.
    std::uint64_t arrivals() { return line_->arrivals(); }

    // The functions taking a Lock must be called with the lock above held.
    // A new dictation, the latest from now on; the live one before it is superseded and ends.
    Session begin(const Lock& held);
    // The live dictation: the latest one, unless it has ended.
    Session live(const Lock& held) const;
    // Ends a dictation (its tasks are aborted); nothing when it has ended already.
    void end(const Lock& held, DictationSession& session);
    // Whether the dictation may still act: not ended.
    bool is_live(const Lock& held, const DictationSession& session) const;
    // A cancel's end of a dictation: false, ending nothing, once its paste is committed.
    bool end_unless_pasting(const Lock& held, DictationSession& session);
    // The paste's gates, read without a turn: the clipboard may be set while the dictation is
    // live and no cancel was asked for; the keystroke may start likewise, and is committed then.
    bool may_set_clipboard(const DictationSession& session) const;
    bool commit_paste(DictationSession& session);

    // The program is quitting: the live dictation ends, and no delayed reset is started any
    // more (shut-down would wait for each one's delay, and nothing is left to show).
    void close(const Lock& held);
    bool closed() const { return closed_.load(); }

    // The number of the latest dictation, 0 before the first.
    std::uint64_t latest() const { return latest_.load(); }

    // Who the toast window is up for, across dictations.
    ToastShowings& toast() { return toast_; }

    // The voice action that the action state describes now belongs to this dictation.
    void note_action_of(std::uint64_t number) { action_of_.store(number); }
    // Whether the action state still describes this dictation's action (no newer one began).
    bool action_still_of(std::uint64_t number) const { return action_of_.load() == number; }

    // The recording flow. A change is vetted against the table, forcing only the recoveries into
    // Error and back to Idle, and logged; whoever asks announces it to the pages.
    fw::Guarded<FlowCell>& flow_cell() { return flow_cell_; }
    RecordingState flow() const;
    FlowChange change_flow(RecordingState to, const std::optional<std::string>& error);
    // The same with its outcome logged as every move of the flow logs it.
    FlowChange move_flow(RecordingState to, const std::optional<std::string>& error);

    // The user asked to cancel the current recording or transcription: raised by a cancel,
    // cleared by the next successful start, read by the stop and the transcription.
    void raise_cancel() { cancel_.store(true); }
    void clear_cancel() { cancel_.store(false); }
    bool cancel_raised() const { return cancel_.load(); }

    // Keeps the transcription task of a new hand-over where a cancel finds it, aborting the
    // task of an earlier one.
    void keep_transcription(fw::TaskHandle task);
    // Takes it out, for a cancel to abort.
    std::optional<fw::TaskHandle> take_transcription();
    // The task kept now, left where it is.
    std::optional<fw::TaskHandle> kept_transcription() const;

private:
    std::shared_ptr<RequestLine> line_ = std::make_shared<RequestLine>();
    Session latest_session_;
    std::atomic<std::uint64_t> latest_{0};
    ToastShowings toast_{latest_};
    std::atomic<std::uint64_t> action_of_{0};
    std::atomic<bool> closed_{false};
    mutable fw::Guarded<FlowCell> flow_cell_;
    std::atomic<bool> cancel_{false};
    mutable std::mutex cells_mutex_;
    std::optional<fw::TaskHandle> transcription_;
};

}  // namespace tavrin::dictation
