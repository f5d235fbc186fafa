#pragma once
// The recording options a start reads, kept for a while in AppState's cache.
#include <chrono>
#include <functional>
#include <optional>

#include "framework/clock.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "state/recording_config.hpp"

namespace tavrin::commands {

// The recording options are read again once their entry is this old.
inline constexpr std::chrono::seconds kRecordingConfigMaxAge{300};

// What the start reads its recording options with: the clock, the cache in AppState and a way
// to prove that the settings store opens. Enough to run the step without a whole application.
struct RecordingConfigSource {
    fw::Clock& clock;
    fw::RwLock<std::optional<state::CachedRecordingConfig>>& cache;
    std::function<fw::Status()> open_settings;
};

// The cached options while younger than kRecordingConfigMaxAge, else options read anew (the
// settings store opening) and cached; "Configuration error: ..." when the store does not open.
fw::Result<state::RecordingConfig> load_recording_config(const RecordingConfigSource& source);

}  // namespace tavrin::commands
