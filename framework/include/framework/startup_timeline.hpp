#pragma once
// Where a start spends its time before the desktop sees the program: stages marked as they are
// reached, in milliseconds since the program was loaded (static initialisation, after the
// dynamic linker). Marks may come before the log exists; the backend writes them all in one
// line once the start is over. Safe from any thread.
#include <string>
#include <string_view>

namespace fw::startup {

// Records `stage` at the current time. Once the timeline was written, further marks are dropped.
void mark(std::string_view stage);
// "stage N ms (CPU M ms), ..." in the order the stages were reached, M the CPU time the process
// had used by then (from its exec on), once: every later call
// gives the empty text, and marks made after the first call are dropped.
std::string take_timeline();

}  // namespace fw::startup
