#pragma once
// A microphone hears something all the time; the null sink's monitor in CI hears only what is
// played into the sink, and while nothing plays the sink renders two seconds at a time. A quiet
// room (silence, at a low latency) played into the default sink keeps the capture flowing.
#include <memory>

#include "support/child_process.hpp"

namespace tavrin::bench {

// Plays until the returned process is destroyed; none without pacat.
std::unique_ptr<test_support::ChildProcess> play_quiet_room();

}  // namespace tavrin::bench
