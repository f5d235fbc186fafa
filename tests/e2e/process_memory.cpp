/*
 * Reads memory figures for a process and the processes it started from /proc. comm gives the name,
 * stat gives the start time, smaps_rollup gives the RSS, PSS, USS and anonymous totals, and smaps
 * gives unique memory split by kind of mapping. memory_of_tree lists the root and then its
 * descendants by start time. process_labels relies on that order when it numbers web processes,
 * and total_of sums the figures.
 */
#include "e2e/process_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "e2e/processes.hpp"
#include "support/file_text.hpp"

namespace tavrin::e2e {
namespace {

std::optional<ProcessMemory> read_process(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    ProcessMemory memory;
    memory.pid = pid;
    std::ifstream comm(folder + "/comm");
    // A process that is gone before its comm is read yields nullopt, so it is left out.
    if (!std::getline(comm, memory.name)) return std::nullopt;

    // The start time is field 22; the name in field 2 may hold spaces, so count after its ')'.
    const std::string stat = test::read_file(folder + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    // A stat text with fewer than 22 fields leaves `started` at 0.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) memory.started = std::stoull(field);
    }

    std::ifstream rollup(folder + "/smaps_rollup");
    std::string header;
    // The first line of smaps_rollup is an address range, not a key; a missing or unreadable file
    // drops the process.
    if (!std::getline(rollup, header)) return std::nullopt;
    std::string key;
    double kb = 0;
    std::string unit;
    // Each line reads as key, number and unit (kB), and dividing by 1024 gives MB, e.g. Rss 51200
    // kB is 50 MB; USS sums Private_Clean and Private_Dirty.
    while (rollup >> key >> kb >> unit) {
        if (key == "Rss:") memory.rss_mb = kb / 1024.0;
        if (key == "Pss:") memory.pss_mb = kb / 1024.0;
        if (key == "Private_Clean:" || key == "Private_Dirty:") memory.uss_mb += kb / 1024.0;
        if (key == "Anonymous:") memory.anonymous_mb = kb / 1024.0;
    }
    return memory;
}

std::string kind_of_mapping(const std::string& name) {
    // Order matters: a name matching GL and WebKit counts as GL, and bracketed names not matched
    // earlier, such as [stack], also count as heaps.
    if (name.empty() || name == "[heap]" || name.starts_with("[anon")) return "heaps";
    for (const char* gl : {"libLLVM", "libgallium", "_dri.so", "libGL", "libEGL", "libgbm", "libglapi", "mesa"}) {
        if (name.find(gl) != std::string::npos) return "GL";
    }
    if (name.find("libwebkit2gtk") != std::string::npos || name.find("libjavascriptcoregtk") != std::string::npos)
        return "WebKit";
    if (name.starts_with("/memfd:") || name.starts_with("/dev/shm") || name.starts_with("/SYSV") ||
        name.starts_with("/dev/dri"))
        return "buffers";
    if (name.starts_with("[")) return "heaps";
    return "other files";
}

}  // namespace

std::map<std::string, double> unique_memory_by_kind(pid_t pid) {
    std::map<std::string, double> kinds;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    // Field lines before any header count toward heaps.
    std::string kind = "heaps";
    while (std::getline(smaps, line)) {
        if (line.empty()) continue;
        // A mapping's header: "start-end perms offset dev inode [name]"; field lines start with a key.
        const auto colon = line.find(':');
        const auto space = line.find(' ');
        // A header's colon (in its device field) comes after a space, while a field line such as
        // "Rss:   120 kB" has its colon before any space.
        if (colon == std::string::npos || space < colon) {
            std::istringstream fields(line);
            std::string skipped;
            // Skips address, permissions, offset, device and inode, so the rest of the line,
            // spaces included, is the name, which is empty for anonymous mappings.
            for (int i = 0; i < 5; ++i) fields >> skipped;
            std::string name;
            std::getline(fields >> std::ws, name);
            kind = kind_of_mapping(name);
            continue;
        }
        const std::string key = line.substr(0, colon);
        if (key != "Private_Clean" && key != "Private_Dirty") continue;
        // strtod reads the number after the colon and stops at " kB".
        kinds[kind] += std::strtod(line.c_str() + colon + 1, nullptr) / 1024.0;
    }
    return kinds;
}

std::vector<ProcessMemory> memory_of_tree(pid_t root) {
    std::vector<ProcessMemory> processes;
    if (auto first = read_process(root)) processes.push_back(*first);
    std::vector<ProcessMemory> started;
    for (pid_t pid : descendants_of(root)) {
        if (auto memory = read_process(pid)) started.push_back(*memory);
    }
    // Start ticks are coarse, so processes started within one tick are ordered by pid.
    std::sort(started.begin(), started.end(), [](const ProcessMemory& a, const ProcessMemory& b) {
        return a.started != b.started ? a.started < b.started : a.pid < b.pid;
    });
    processes.insert(processes.end(), started.begin(), started.end());
    return processes;
}

ProcessMemory total_of(const std::vector<ProcessMemory>& processes) {
    ProcessMemory total;
    total.name = "all";
    for (const auto& process : processes) {
        total.rss_mb += process.rss_mb;
        total.pss_mb += process.pss_mb;
        total.uss_mb += process.uss_mb;
        total.anonymous_mb += process.anonymous_mb;
    }
    return total;
}

std::vector<std::string> process_labels(const std::vector<ProcessMemory>& processes) {
    std::vector<std::string> labels;
    // `web` counts only web processes, so the first one is "web process 1" whatever its index;
    // index 0 is labelled tavrin whatever its name.
    int web = 0;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const std::string& name = processes[i].name;
        if (i == 0)
            labels.push_back("tavrin");
        else if (name.starts_with("WebKitNetwork"))
            labels.push_back("network process");
        else if (name.starts_with("WebKitWebProc"))
            labels.push_back("web process " + std::to_string(++web));
        else
            labels.push_back(name);
    }
    return labels;
}

}  // namespace tavrin::e2e
