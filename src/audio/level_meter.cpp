/*
 * Turns captured blocks into the pill's level: process smooths each block's RMS into level_ and,
 * once every interval values, maps it through display_level and sends it down the level channel.
 * On the other end, run_audio_level_emitter reads that channel until it closes and emits only the
 * values LevelEmitGate admits.
 */
#include "audio/level_meter.hpp"

#include <cmath>
#include <utility>

#include "state/emit.hpp"
#include "framework/log.hpp"

namespace tavrin::audio {
namespace {

// Exponential smoothing with weights summing to 1: from a level of 0, a steady RMS of 0.1 gives
// 0.03, then 0.051, then 0.0657.
constexpr float kSmoothingNew = 0.3f;
constexpr float kSmoothingOld = 0.7f;

}  // namespace

float display_level(float level) {
    // Single-precision on purpose: the breakpoints and their differences are f32 values.
    constexpr float kFloor = 0.001f;
    constexpr float kQuiet = 0.005f;
    constexpr float kSpeech = 0.02f;
    constexpr float kLoud = 0.1f;
    if (level < kFloor) return 0.0f;
    if (level < kQuiet) return (level - kFloor) / (kQuiet - kFloor) * 0.3f;
    // Example: 0.0125 is halfway from 0.005 to 0.02, so it maps to 0.5 × 0.4 + 0.3 = 0.5.
    if (level < kSpeech) return (level - kQuiet) / (kSpeech - kQuiet) * 0.4f + 0.3f;
    if (level < kLoud) return (level - kSpeech) / (kLoud - kSpeech) * 0.25f + 0.7f;
    return 0.95f;
}

LevelMeter::LevelMeter(LevelSender sender, std::uint32_t sample_rate)
    : sender_(std::move(sender)), interval_(sample_rate / 10) {}

void LevelMeter::process(std::span<const float> samples) {
    // An empty block has no RMS; smoothing a NaN into the level would stick for the recording.
    if (samples.empty()) return;
    float sum = 0.0f;
    for (float sample : samples) sum += sample * sample;
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    level_ = rms * kSmoothingNew + level_ * kSmoothingOld;

    sample_count_ += samples.size();
    if (sample_count_ < interval_) return;
    // The overshoot is dropped, not carried over: with an interval of 4800, a count of 4000 plus a
    // 1024-value block sends a value and restarts at 0.
    sample_count_ = 0;

    const double display = static_cast<double>(display_level(level_));
    if (!sender_.send(display)) {
        fw::log::debug(kLevelMeterTarget, "Failed to send audio level: channel disconnected ({})", kChannelClosedText);
    }
}

bool LevelEmitGate::admit(double value, fw::Clock::time_point now) {
    // Written as a negated comparison so that a NaN value is never admitted.
    if (!(std::abs(value - last_value_) > kMinChange)) return false;
    if (now - last_emit_ < kMinInterval) return false;
    last_emit_ = now;
    last_value_ = value;
    return true;
}

void run_audio_level_emitter(LevelReceiver receiver, fw::AppHandle app) {
    auto clock = app.runtime().clock_ptr();
    LevelEmitGate gate(clock->now());
    while (auto value = receiver.recv()) {
        if (!gate.admit(*value, clock->now())) continue;
        // A missing pill or window manager only loses this value.
        (void)emit_window_event_number(app, "pill", kAudioLevelEvent, *value);
    }
}

}  // namespace tavrin::audio
