#pragma once
// The desktop's request that the program end (SIGTERM at logout, SIGINT from a terminal). A
// backend that hears one calls request_termination on the main thread; the running
// application then does what its TerminationHandler says (managed state), or ends its loop
// with exit code 0 when it has none.
#include <functional>

namespace fw {

class AppHandle;

struct TerminationHandler {
    std::function<void(AppHandle& app)> run;
};

// Main thread only. Nothing happens while no application runs its loop.
void request_termination();

// Called first thing in main: from then on SIGTERM and SIGINT only note the request, so a
// start ended early still ends the way a running program does. The application's loop reads
// the note once it runs; the backend takes the signals over from there.
void note_termination_signals();

namespace detail {
// Set by the running application for the time of its loop; empty to clear.
void set_termination_target(std::function<void()> target);
// What the signal handler does: notes a request for the loop to take.
void note_termination_request();
// Whether a request was noted since the last call; clears the note.
bool take_noted_termination();
}  // namespace detail

}  // namespace fw
