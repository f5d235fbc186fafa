#pragma once
// The live input level of the pill: the meter smooths the RMS of each captured block and sends
// a display value about ten times per second of mono audio; the emitter thread passes on to
// the pages only the values that moved enough, at most every 100 ms.
#include <chrono>
#include <cstdint>
#include <span>

#include "audio/channel.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"

namespace tavrin::audio {

inline constexpr const char* kLevelMeterTarget = "tavrin_app_lib::audio::level_meter";
inline constexpr const char* kAudioLevelEvent = "audio-level";

using LevelSender = Sender<double>;
using LevelReceiver = Receiver<double>;

// The smoothed RMS on the pill's scale: 0 below 0.001, rising through 0.3 at 0.005 and 0.7 at
// 0.02 to 0.95 from 0.1 on (and for NaN).
float display_level(float level);

class LevelMeter {
public:
    LevelMeter(LevelSender sender, std::uint32_t sample_rate);

    // Smooths the block's RMS into the level; sends one display value once `interval` values
    // (all channels together) have been seen. An empty block changes nothing.
    void process(std::span<const float> samples);

    float level() const { return level_; }
    std::uint64_t interval() const { return interval_; }

private:
    LevelSender sender_;
    std::uint64_t sample_count_ = 0;
    std::uint64_t interval_;
    float level_ = 0.0f;
};

// Which values the emitter passes on: more than 0.05 away from the last one passed on, and
// at least 100 ms after it (or after the start).
class LevelEmitGate {
public:
    static constexpr double kMinChange = 0.05;
    static constexpr std::chrono::milliseconds kMinInterval{100};

    explicit LevelEmitGate(fw::Clock::time_point start) : last_emit_(start) {}
    // True when the value is to be emitted now; the gate then remembers it.
    bool admit(double value, fw::Clock::time_point now);

private:
    fw::Clock::time_point last_emit_;
    double last_value_ = 0.0;
};

// Body of the level emitter thread: sends "audio-level" through the pill until the level
// channel closes. Time comes from the application's clock.
void run_audio_level_emitter(LevelReceiver receiver, fw::AppHandle app);

}  // namespace tavrin::audio
