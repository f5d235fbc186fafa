#pragma once
// A case that needs a service of the test desktop (a display, the sound server, a program)
// skips when it runs by hand without it. The test command starts every such service and sets
// TAVRIN_REQUIRE_SERVICES, so there a missing service fails the case: a run never passes
// because what it names was not tested.
#include <cstdlib>

#include <gtest/gtest.h>

namespace tavrin::test {

inline bool services_required() { return std::getenv("TAVRIN_REQUIRE_SERVICES") != nullptr; }

}  // namespace tavrin::test

// Ends the case: skipped by hand, failed under the test command. `message` may be a `<<` chain.
#define TAVRIN_SKIP_WITHOUT_SERVICE(message)                                                   \
    do {                                                                                       \
        if (::tavrin::test::services_required()) {                                             \
            GTEST_FAIL() << "a service the test command provides is missing: " << message;     \
        } else {                                                                               \
            GTEST_SKIP() << message;                                                           \
        }                                                                                      \
    } while (0)
