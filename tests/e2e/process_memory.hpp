#pragma once
// What the program and the processes it started hold in memory, read from /proc: resident
// (RSS), proportional (PSS: shared pages split between the processes that map them), unique
// (USS: pages no other process maps) and anonymous (heaps and buffers of its own, whatever else
// runs: other programs that map the same libraries lower PSS and USS, never this).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::e2e {

struct ProcessMemory {
    pid_t pid = 0;
    // The executable's short name (/proc/<pid>/comm), e.g. "WebKitWebProces".
    std::string name;
    // Clock ticks after boot at which the process started.
    unsigned long long started = 0;
    double rss_mb = 0;
    double pss_mb = 0;
    double uss_mb = 0;
    double anonymous_mb = 0;
};

// Where a process's unique memory lies (MB), by kind of mapping: "heaps" (anonymous memory: the
// JavaScript and malloc heaps), "GL" (Mesa and LLVM), "WebKit" (its libraries' own pages),
// "buffers" (shared-memory and memfd buffers), "other files" (everything else mapped from files).
std::map<std::string, double> unique_memory_by_kind(pid_t pid);

// `root` first, then every living process it started, oldest first. A process that ends
// while it is read is left out.
std::vector<ProcessMemory> memory_of_tree(pid_t root);

// The sum over the processes.
ProcessMemory total_of(const std::vector<ProcessMemory>& processes);

// A process of the program by what it runs, in the order memory_of_tree lists them: "tavrin",
// "network process", and "web process 1", "web process 2"... in the order they started.
std::vector<std::string> process_labels(const std::vector<ProcessMemory>& processes);

}  // namespace tavrin::e2e
