#pragma once
// The recording options read at the start of a recording, and their cached entry.
#include "framework/clock.hpp"

namespace tavrin::state {

struct RecordingConfig {
    // Show the pill window when a recording starts.
    bool show_pill = true;
};

// An entry of the recording-options cache: the options and when they were read (monotonic).
struct CachedRecordingConfig {
    RecordingConfig config;
    fw::Clock::time_point created_at{};
};

}  // namespace tavrin::state
