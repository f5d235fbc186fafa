#pragma once
// Which press of the recording hotkey is a start, a stop or a stop behind a start: decided at
// once against the flow and the starts in line, in one step, so that a start claimed meanwhile
// elsewhere cannot slip in. Kept by the decider.
#include <mutex>
#include <optional>

#include "dictation/dictation.hpp"

namespace tavrin::dictation {

enum class KeyDecision {
    // The start is claimed in flight: the caller starts it.
    Start,
    // The flow is Starting or Recording: the caller stops it.
    Stop,
    // A start is in line: the stop takes its place behind it and runs once the start is done.
    StopRemembered,
    // A start is in flight and its stop is remembered already.
    StopAlreadyRemembered,
    // A start is in flight: a further start is absorbed.
    StartInFlight,
    // The flow allows neither.
    Ignored,
};
struct KeyOutcome {
    KeyDecision decision = KeyDecision::Ignored;
    // The flow the decision was made against.
    RecordingState flow = RecordingState::Idle;
    // Start, Stop and StopRemembered: the request's place in the line.
    std::optional<Ticket> ticket;
};

class KeyPresses {
public:
    explicit KeyPresses(Dictations& dictations) : dictations_(dictations) {}
    KeyPresses(const KeyPresses&) = delete;
    KeyPresses& operator=(const KeyPresses&) = delete;

    // A press that starts (push-to-talk): Start from Idle or Error, StartInFlight, or Ignored.
    KeyOutcome start_press();
    // A press or release that stops (push-to-talk release): StopRemembered or
    // StopAlreadyRemembered while a start is in line, Stop from Starting or Recording, or Ignored.
    KeyOutcome stop_press();
    // A toggle press: a stop when the recording may stop (a remembered one while a start is in
    // line), else a start when one may start, else Ignored.
    KeyOutcome toggle_press();
    // A page's start takes its place like a hotkey's, so a key pressed meanwhile stops it.
    Ticket arrive_to_start();
    // A start's turn is over: the key events that follow no longer wait for it.
    void start_done();
    // How many starts are in line (arrived, their turn not over).
    int starts_in_line() const;

private:
    KeyOutcome stop_behind_start(RecordingState flow);

    Dictations& dictations_;
    mutable std::mutex mutex_;
    // Under mutex_: starts in line, and whether a stop waits behind them.
    int starts_in_line_ = 0;
    bool stop_behind_start_ = false;
};

}  // namespace tavrin::dictation
