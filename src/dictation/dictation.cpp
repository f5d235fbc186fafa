/*
 * Keeps each dictation's tasks and its end under the session's own mutex, and, in the register,
 * the latest dictation, the flow cell and the transcription task of the last hand-over. A
 * session's end, its cancel-end and its paste commit all take the same tasks mutex, so a cancel
 * either ends the session before the paste commits or finds the commit and leaves the session
 * running. The register's begin, live and end take a held turn of the request line as a parameter.
 * The flow cell is changed through its guard, vetted by the state machine. Aborts always run after
 * the mutex is released, on a swapped-out copy of the tasks.
 */
#include "dictation/dictation.hpp"

#include <utility>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "utils/logger.hpp"

namespace tavrin::dictation {

// Checked under the tasks mutex so it cannot interleave with end: either the task joins the list
// that end will abort, or ended_ is already set and the task is aborted here.
void DictationSession::own(fw::TaskHandle task) {
    {
        std::lock_guard held(tasks_mutex_);
        if (!ended_.load()) {
            // Finished tasks are forgotten, so a long dictation keeps only what still runs.
            std::erase_if(tasks_, [](const fw::TaskHandle& kept) { return kept.is_finished(); });
            tasks_.push_back(std::move(task));
            return;
        }
    }
    // Reached only once the session has ended; like end's aborts, this runs outside the mutex.
    task.abort();
}

void DictationSession::end() {
    std::vector<fw::TaskHandle> tasks;
    {
        std::lock_guard held(tasks_mutex_);
        // exchange makes a repeated end do nothing: only the first caller swaps the list out and
        // aborts it.
        if (ended_.exchange(true)) return;
        tasks.swap(tasks_);
    }
    // The aborts run on the swapped-out list after the mutex is released, so no abort runs with
    // the mutex held.
    for (const auto& task : tasks) task.abort();
}

bool DictationSession::end_unless_pasting() {
    std::vector<fw::TaskHandle> tasks;
    {
        std::lock_guard held(tasks_mutex_);
        // The commit is checked before the end: once the paste is committed, the session stays
        // unended and the cancel learns false.
        if (paste_committed_.load()) return false;
        // An earlier end counts as this cancel's: true, with nothing left to abort.
        if (ended_.exchange(true)) return true;
        tasks.swap(tasks_);
    }
    for (const auto& task : tasks) task.abort();
    return true;
}

bool DictationSession::commit_paste(bool cancel_asked) {
    std::lock_guard held(tasks_mutex_);
    // Shares the mutex with end_unless_pasting. A cancel that ends the session first makes this
    // return false; a cancel that comes later finds paste_committed_ set and returns false itself.
    if (ended_.load() || cancel_asked) return false;
    paste_committed_.store(true);
    return true;
}

Session Dictations::begin(const Lock&) {
    // The superseded session ends, and its tasks are aborted, before the new one is created and
    // becomes latest.
    if (latest_session_) latest_session_->end();
    // Numbers follow latest_: with latest 3 the new session is 4. The read and the store are
    // separate steps, taken with the turn held.
    latest_session_ = std::make_shared<DictationSession>(latest_.load() + 1);
    latest_.store(latest_session_->number());
    return latest_session_;
}

Session Dictations::live(const Lock&) const {
    // Null both before the first begin and once the latest has ended; an older session is never
    // returned.
    return latest_session_ && !latest_session_->ended() ? latest_session_ : nullptr;
}

void Dictations::end(const Lock&, DictationSession& session) { session.end(); }

bool Dictations::is_live(const Lock&, const DictationSession& session) const { return !session.ended(); }

bool Dictations::end_unless_pasting(const Lock&, DictationSession& session) { return session.end_unless_pasting(); }

bool Dictations::may_set_clipboard(const DictationSession& session) const {
    return !session.ended() && !cancel_raised();
}

// The cancel flag is raised where a cancel arrives, before its turn: read here, it withdraws a
// paste that a cancel waiting in line will end.
bool Dictations::commit_paste(DictationSession& session) { return session.commit_paste(cancel_raised()); }

void Dictations::close(const Lock& held) {
    // closed_ is set before the end, so a delayed step that checks closed() after this point
    // starts nothing.
    closed_.store(true);
    if (auto session = live(held)) session->end();
}

namespace {

// Writes an optional as Some(...) or None for the log, quoting the text in the logger's debug
// form.
std::string debug_form(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + utils::logger::debug_quoted(*text) + ")";
}

}  // namespace

// Reads the current state even through a poisoned guard, and logs nothing.
RecordingState Dictations::flow() const { return flow_cell_.lock_ignoring_poison()->current; }

FlowChange Dictations::change_flow(RecordingState to, const std::optional<std::string>& error) {
    constexpr const char* kAppTarget = utils::logger::kAppTarget;
    auto locked = flow_cell_.lock();
    // A poisoned guard is warned about and then taken anyway, so the change is still vetted and
    // made.
    if (!locked) fw::log::warn(kUnifiedStateTarget, "Recovering from poisoned mutex in UnifiedRecordingState");
    auto cell = locked ? std::move(locked.value()) : flow_cell_.lock_ignoring_poison();

    // Starts out as accepted, with now and requested both `to`; a refusal below sets now back to
    // from.
    FlowChange change{cell->current, to, to, false, error};
    // On the normal path current follows the machine, keeping the two equal.
    if (cell->state_machine.transition(to)) {
        cell->current = to;
    } else {
        fw::log::debug(kAppTarget, "update_recording_state: {} -> {}, error: {}", log_name(change.from), log_name(to),
                       debug_form(error));
        // is_forced_recovery decides from the two states and whether an error came with the
        // change; a forced change also updates current with the machine.
        if (is_forced_recovery(change.from, to, error.has_value())) {
            fw::log::warn(kAppTarget, "Will force state transition from {} to {} for recovery", log_name(change.from),
                          log_name(to));
            cell->state_machine.force_transition(to);
            cell->current = to;
        } else {
            fw::log::error(kAppTarget, "Invalid state transition from {} to {}", log_name(change.from), log_name(to));
            // Refused: the state stays `from`, and the caller sees refused to log or report it.
            change.now = change.from;
            change.refused = true;
        }
    }
    return change;
}

FlowChange Dictations::move_flow(RecordingState to, const std::optional<std::string>& error) {
    constexpr const char* kAppTarget = utils::logger::kAppTarget;
    // The outcome is logged after change_flow has returned and its guard on the cell has been
    // released.
    FlowChange change = change_flow(to, error);
    if (change.refused) {
        fw::log::error(kAppTarget, "Failed to transition state: {}", refusal_text(change));
    } else {
        fw::log::debug(kAppTarget, "Successfully transitioned to state: {}", log_name(change.now));
    }
    return change;
}

std::string refusal_text(const FlowChange& change) {
    return fmt::format("Cannot transition from {} to {}", log_name(change.from), log_name(change.requested));
}

// The task it replaces is aborted after the mutex is released, so at most one transcription task
// is kept.
void Dictations::keep_transcription(fw::TaskHandle task) {
    std::optional<fw::TaskHandle> earlier;
    {
        std::lock_guard held(cells_mutex_);
        earlier = std::exchange(transcription_, std::move(task));
    }
    if (earlier) earlier->abort();
}

std::optional<fw::TaskHandle> Dictations::take_transcription() {
    std::lock_guard held(cells_mutex_);
    // Leaves nothing kept, so a later keep_transcription aborts nothing that came before.
    return std::exchange(transcription_, std::nullopt);
}

std::optional<fw::TaskHandle> Dictations::kept_transcription() const {
    std::lock_guard held(cells_mutex_);
    // Returns a copy of the handle; the kept one stays for a later take or keep.
    return transcription_;
}

}  // namespace tavrin::dictation
