#include "commands/audio.hpp"

#include "commands/dictation_steps.hpp"
#include "framework/log.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kTarget = kAudioCommandsTarget;

// Before set-up has stored AppState: the framework's error, which names it.
fw::Error not_set_up(const fw::AppHandle& app) { return app.state<state::AppState>().failure(); }

}  // namespace

fw::Result<state::RecordingConfig> load_recording_config(const RecordingConfigSource& source) {
    const auto now = source.clock.now();
    std::optional<state::RecordingConfig> cached;
    bool stale = false;
    source.cache.read([&](const std::optional<state::CachedRecordingConfig>& entry) {
        if (!entry) return;
        const auto age = now - entry->created_at;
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

    if (auto opened = source.open_settings(); !opened) {
        fw::log::error(kTarget, "Failed to load recording config: {}", opened.error());
        return fw::err("Configuration error: " + opened.error());
    }
    const state::CachedRecordingConfig entry{state::RecordingConfig{true}, source.clock.now()};
    source.cache.write([&](std::optional<state::CachedRecordingConfig>& cell) { cell = entry; });
    fw::log::debug(kTarget, "Recording config cached successfully");
    return entry.config;
}

fw::Status start_recording(fw::AppHandle& app, bool fast_timeout) {
    auto decider = decider_of(app);
    if (!decider) return not_set_up(app);
    return decider->start(fast_timeout);
}

fw::Result<std::string> stop_recording(fw::AppHandle& app) {
    auto decider = decider_of(app);
    if (!decider) return not_set_up(app);
    return decider->stop();
}

fw::Status cancel_recording(fw::AppHandle& app) {
    auto decider = decider_of(app);
    if (!decider) return not_set_up(app);
    return decider->cancel();
}

void end_recording_for_exit(fw::AppHandle& app) {
    if (auto decider = decider_of(app)) decider->quit();
}

}  // namespace tavrin::commands
