// The end-to-end suite runs in a loopback network of its own: the program is built with fixed
// loopback service ports, and two runs on one machine must not meet there.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>

#include "e2e/desk.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The suite's X connections live on more than one thread.
    XInitThreads();
    if (const std::string problem = tavrin::e2e::enter_private_network(); !problem.empty()) {
        std::fprintf(stderr, "cannot run the end-to-end suite in a network of its own: %s\n", problem.c_str());
        return 1;
    }
    // Up before the first case, so a desktop that cannot start is said once and plainly.
    if (const std::string& problem = tavrin::e2e::shared_desktop().problem(); !problem.empty()) {
        std::fprintf(stderr, "the private desktop did not start: %s\n", problem.c_str());
        tavrin::e2e::stop_shared_desktop();
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    tavrin::e2e::stop_shared_desktop();
    return result;
}
