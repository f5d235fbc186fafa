#include "framework/startup_timeline.hpp"

#include <time.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fw::startup {
namespace {

using Clock = std::chrono::steady_clock;

// Taken while the program's static objects are made, before main runs.
const Clock::time_point kLoaded = Clock::now();

struct Stage {
    std::string name;
    double ms = 0;
    // CPU time of the whole process by then (all its threads): what a busy machine inflates
    // the wall-clock figures with, it does not.
    double cpu_ms = 0;
};

struct Timeline {
    std::mutex mutex;
    std::vector<Stage> stages;
    bool taken = false;
};

double process_cpu_ms() {
    timespec used{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
    return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

Timeline& the_timeline() {
    static Timeline timeline;
    return timeline;
}

std::string text_of(const std::vector<Stage>& stages) {
    std::string text;
    for (const auto& stage : stages) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {:.1f} ms (CPU {:.1f} ms)", stage.name, stage.ms, stage.cpu_ms);
    }
    return text;
}

}  // namespace

void mark(std::string_view stage) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - kLoaded).count();
    const double cpu_ms = process_cpu_ms();
    auto& timeline = the_timeline();
    std::lock_guard lock(timeline.mutex);
    if (!timeline.taken) timeline.stages.push_back({std::string(stage), ms, cpu_ms});
}

std::string take_timeline() {
    auto& timeline = the_timeline();
    std::lock_guard lock(timeline.mutex);
    if (timeline.taken) return {};
    timeline.taken = true;
    return text_of(std::exchange(timeline.stages, {}));
}

}  // namespace fw::startup
