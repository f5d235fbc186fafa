// The start-up timeline keeps its stages in the order they were reached, with the time of each
// since the program was loaded and the CPU time used by then, and is written once: what comes
// after belongs to no start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/startup_timeline.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StartupTimeline, StagesComeInOrderWithTheirTimesAndTheTimelineIsTakenOnce) {
    fw::startup::mark("first stage");
    std::this_thread::sleep_for(5ms);
    fw::startup::mark("second stage");
    const std::string timeline = fw::startup::take_timeline();

    // Other cases of this process may have marked stages of their own before these two.
    const std::regex stage(R"(([a-z][a-z -]*) ([0-9]+\.[0-9]) ms \(CPU ([0-9]+\.[0-9]) ms\))");
    struct Stage {
        std::string name;
        double ms;
        double cpu_ms;
    };
    std::vector<Stage> stages;
    for (std::sregex_iterator it(timeline.begin(), timeline.end(), stage), end; it != end; ++it)
        stages.push_back({(*it)[1].str(), std::atof((*it)[2].str().c_str()), std::atof((*it)[3].str().c_str())});
    ASSERT_GE(stages.size(), 2u) << timeline;
    const auto& first = stages[stages.size() - 2];
    const auto& second = stages.back();
    EXPECT_EQ(first.name, "first stage");
    EXPECT_EQ(second.name, "second stage");
    EXPECT_GT(first.ms, 0.0);
    // A sleep passes time, not CPU time.
    EXPECT_GE(second.ms - first.ms, 4.9) << timeline;
    EXPECT_GT(first.cpu_ms, 0.0);
    EXPECT_GE(second.cpu_ms, first.cpu_ms);
    EXPECT_TRUE(timeline.ends_with("ms)")) << timeline;

    fw::startup::mark("after the start");
    EXPECT_EQ(fw::startup::take_timeline(), "");
}

}  // namespace
