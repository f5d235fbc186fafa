/*
 * Serves the recording options from a cache, rebuilding the entry only after proving that the
 * settings store opens.
 */
#include "commands/recording_options.hpp"

#include "framework/log.hpp"
#include "utils/log_targets.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

}  // namespace

fw::Result<state::RecordingConfig> load_recording_config(const RecordingConfigSource& source) {
    const auto now = source.clock.now();
    std::optional<state::RecordingConfig> cached;
    bool stale = false;
    // Only copies the entry out or marks it stale, so the cache lock is held briefly.
    source.cache.read([&](const std::optional<state::CachedRecordingConfig>& entry) {
        if (!entry) return;
        const auto age = now - entry->created_at;
        // The age is truncated to whole seconds: 299.9 s becomes 299, under 300, and the entry is
        // used; 300.2 s becomes 300 and is reloaded.
        if (std::chrono::duration_cast<std::chrono::seconds>(age) < kRecordingConfigMaxAge) {
            fw::log::debug(kTarget, "Using cached recording config (age: {:.3f}s)",
                           std::chrono::duration<double>(age).count());
            cached = entry->config;
        } else {
            stale = true;
        }
    });
    if (cached) return *cached;
    if (stale) fw::log::debug(kTarget, "Recording config cache is stale, will reload");

    // The store's content is not read; opening it only proves it is reachable.
    if (auto opened = source.open_settings(); !opened) {
        fw::log::error(kTarget, "Failed to load recording config: {}", opened.error());
        return fw::err("Configuration error: " + opened.error());
    }
    // The clock is read again after the open, so the new entry's age counts from the reload.
    const state::CachedRecordingConfig entry{state::RecordingConfig{true}, source.clock.now()};
    source.cache.write([&](std::optional<state::CachedRecordingConfig>& cell) { cell = entry; });
    fw::log::debug(kTarget, "Recording config cached successfully");
    return entry.config;
}

}  // namespace tavrin::commands
