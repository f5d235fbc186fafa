/*
 * Starts pacat, which plays raw zero bytes from /dev/zero at 10 ms latency; returns null when
 * /usr/bin/pacat is absent.
 */
#include "bench/quiet_room.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::bench {

namespace {
constexpr const char* kPacat = "/usr/bin/pacat";
}  // namespace

std::unique_ptr<test_support::ChildProcess> play_quiet_room() {
    if (!std::filesystem::exists(kPacat)) return nullptr;
    return std::make_unique<test_support::ChildProcess>(
        kPacat, std::vector<std::string>{kPacat, "--raw", "--latency-msec=10", "/dev/zero"});
}

}  // namespace tavrin::bench
