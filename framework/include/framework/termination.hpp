#pragma once
// The desktop's request that the program end (SIGTERM at logout, SIGINT from a terminal). A
// watcher thread hears each signal and hands it to the running application's main thread,
// which then does what its TerminationHandler says (managed state), or ends its loop with exit
// code 0 when it has none. When the main thread does not take it within
// kTerminationAnswerWait (a start stuck in its set-up), the watcher ends the process itself:
// the at_forced_end jobs run, then exit code 0.
#include <chrono>
#include <functional>

namespace fw {

class AppHandle;

struct TerminationHandler {
    std::function<void(AppHandle& app)> run;
};

inline constexpr std::chrono::seconds kTerminationAnswerWait{10};

// Hands a request to the running application (on its main thread). Nothing happens while no
// application runs its loop.
void request_termination();

// Whether the program has been asked to end in this run (a signal heard or a request made):
// what ends from then on (a web process at logout) is part of the ending, not a failure.
bool termination_was_requested();

// Called first thing in main: from then on SIGTERM and SIGINT only note the request and wake
// the watcher, so a start ended early still ends the way a running program does. The
// application's loop reads the note once it runs.
void note_termination_signals();

// What must still happen when the watcher ends the process without the loop (removing a file
// others would find). Runs on the watcher's thread, while the main thread may be stuck: it
// takes no lock the program holds.
void at_forced_end(std::function<void()> job);

namespace detail {
// Set by the running application for the time of its loop; empty to clear.
void set_termination_target(std::function<void()> target);
// What the signal handler does: notes a request for the loop to take.
void note_termination_request();
// Whether a request was noted since the last call; clears the note.
bool take_noted_termination();
// The application has taken the requests so far (it is ending the way it was asked to).
void termination_taken();
}  // namespace detail

}  // namespace fw
