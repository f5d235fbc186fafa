#pragma once
// What the program and the processes it started hold in memory, read from /proc: resident
// (RSS), proportional (PSS: shared pages split between the processes that map them) and
// unique (USS: pages no other process maps).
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

}  // namespace tavrin::e2e
