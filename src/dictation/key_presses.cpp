/*
 * Decides each hotkey press under one mutex, reading the flow and taking a ticket from the
 * dictations' line in the same step, so the tickets follow the order of the decisions. While
 * starts_in_line_ is above zero, starts are absorbed and stops collapse into one remembered stop.
 * Each Start or arrive_to_start needs one start_done, or every later start reads as in flight.
 */
#include "dictation/key_presses.hpp"

#include <utility>

namespace tavrin::dictation {
namespace {

bool may_start(RecordingState flow) { return flow == RecordingState::Idle || flow == RecordingState::Error; }
bool may_stop(RecordingState flow) { return flow == RecordingState::Starting || flow == RecordingState::Recording; }

}  // namespace

// Decided under the mutex, and the place in the line taken there too, so the order of the
// decisions is the order of the requests. A start whose turn ended a moment ago has moved the
// flow already.
KeyOutcome KeyPresses::stop_behind_start(RecordingState flow) {
    // std::exchange sets the flag and returns its old value, so only the first stop behind the
    // pending starts gets a ticket.
    if (std::exchange(stop_behind_start_, true)) return {KeyDecision::StopAlreadyRemembered, flow, std::nullopt};
    return {KeyDecision::StopRemembered, flow, dictations_.arrive()};
}

KeyOutcome KeyPresses::start_press() {
    std::lock_guard held(mutex_);
    const RecordingState flow = dictations_.flow();
    if (starts_in_line_ > 0) return {KeyDecision::StartInFlight, flow, std::nullopt};
    if (!may_start(flow)) return {KeyDecision::Ignored, flow, std::nullopt};
    ++starts_in_line_;
    return {KeyDecision::Start, flow, dictations_.arrive()};
}

KeyOutcome KeyPresses::stop_press() {
    std::lock_guard held(mutex_);
    const RecordingState flow = dictations_.flow();
    if (starts_in_line_ > 0) return stop_behind_start(flow);
    if (!may_stop(flow)) return {KeyDecision::Ignored, flow, std::nullopt};
    return {KeyDecision::Stop, flow, dictations_.arrive()};
}

KeyOutcome KeyPresses::toggle_press() {
    std::lock_guard held(mutex_);
    const RecordingState flow = dictations_.flow();
    if (starts_in_line_ > 0) return stop_behind_start(flow);
    if (may_stop(flow)) return {KeyDecision::Stop, flow, dictations_.arrive()};
    if (!may_start(flow)) return {KeyDecision::Ignored, flow, std::nullopt};
    ++starts_in_line_;
    return {KeyDecision::Start, flow, dictations_.arrive()};
}

Ticket KeyPresses::arrive_to_start() {
    std::lock_guard held(mutex_);
    ++starts_in_line_;
    return dictations_.arrive();
}

void KeyPresses::start_done() {
    std::lock_guard held(mutex_);
    // Reaching zero clears the remembered stop, so with two starts in line the flag survives the
    // first start_done; a stray call at zero changes nothing.
    if (starts_in_line_ > 0 && --starts_in_line_ == 0) stop_behind_start_ = false;
}

int KeyPresses::starts_in_line() const {
    std::lock_guard held(mutex_);
    return starts_in_line_;
}

}  // namespace tavrin::dictation
