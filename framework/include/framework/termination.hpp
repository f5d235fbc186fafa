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

namespace detail {
// Set by the running application for the time of its loop; empty to clear.
void set_termination_target(std::function<void()> target);
}  // namespace detail

}  // namespace fw
