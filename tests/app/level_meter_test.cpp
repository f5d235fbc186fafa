// The pill's level: the display scale, the meter's smoothing and send interval, the emitter's
// gate (moved enough, not too often) and the "audio-level" events it sends through the pill.
#include "audio/level_meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "state/app_state.hpp"
#include "state_fixture.hpp"
#include "state/window_manager.hpp"
#include "support/eventually.hpp"

namespace tavrin::audio {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;

std::vector<float> constant_block(std::size_t n, float value) { return std::vector<float>(n, value); }

std::vector<double> drain(LevelReceiver& receiver) {
    std::vector<double> values;
    while (auto value = receiver.try_recv()) values.push_back(*value);
    return values;
}

TEST(LevelDisplayScale, MapsTheSmoothedLevelOntoZeroToPointNinetyFive) {
    struct Case {
        float level;
        float display;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {0.0f, 0.0f},  {0.000999f, 0.0f}, {0.003f, 0.15f}, {0.005f, 0.3f}, {0.0125f, 0.5f},
        {0.02f, 0.7f}, {0.06f, 0.825f},   {0.1f, 0.95f},   {0.7f, 0.95f},  {nan, 0.95f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_NEAR(display_level(c.level), c.display, 1e-6f);
        EXPECT_LE(display_level(c.level), 0.95f);
    }
    // At the breakpoints themselves the value is exact, and the scale is continuous there.
    EXPECT_EQ(display_level(0.001f), 0.0f);
    EXPECT_EQ(display_level(0.005f), 0.3f);
    EXPECT_EQ(display_level(0.02f), 0.7f);
    EXPECT_EQ(0.005f - 0.001f, 0.0039999997f);
    for (float breakpoint : {0.005f, 0.02f, 0.1f}) {
        SCOPED_TRACE(breakpoint);
        EXPECT_NEAR(display_level(std::nextafter(breakpoint, 0.0f)), display_level(breakpoint), 1e-5f);
    }
}

TEST(LevelMeterProcess, SmoothsEachBlockAndSendsOncePerIntervalWithoutCarryOver) {
    auto [sender, receiver] = make_channel<double>();
    LevelMeter meter(sender, 48000);
    EXPECT_EQ(meter.interval(), 4800u);

    // Blocks of 4,000 values: a value after the 2nd, 4th and 6th block (8,000 values each time;
    // the 3,200 beyond the interval are not carried over).
    std::vector<std::size_t> sent_after;
    float expected_level = 0.0f;
    for (std::size_t block = 1; block <= 6; ++block) {
        meter.process(constant_block(4000, 0.02f));
        expected_level = 0.02f * 0.3f + expected_level * 0.7f;
        EXPECT_NEAR(meter.level(), expected_level, 1e-6f);
        for (double value : drain(receiver)) {
            EXPECT_DOUBLE_EQ(value, static_cast<double>(display_level(meter.level())));
            sent_after.push_back(block);
        }
    }
    EXPECT_EQ(sent_after, (std::vector<std::size_t>{2, 4, 6}));

    // An empty block changes nothing (it has no RMS).
    const float before = meter.level();
    meter.process({});
    EXPECT_EQ(meter.level(), before);
    EXPECT_TRUE(drain(receiver).empty());
}

TEST(LevelMeterProcess, TheIntervalCountsTheValuesOfAllChannels) {
    struct Case {
        std::uint32_t rate;
        std::size_t block;  // values per 10 ms block
        std::size_t blocks_per_value;
    };
    for (const Case& c : {Case{48000, 480, 10}, Case{48000, 960, 5}, Case{16000, 160, 10}}) {
        SCOPED_TRACE(c.block);
        auto [sender, receiver] = make_channel<double>();
        LevelMeter meter(sender, c.rate);
        std::vector<std::size_t> sent_after;
        for (std::size_t block = 1; block <= 3 * c.blocks_per_value; ++block) {
            meter.process(constant_block(c.block, 0.01f));
            if (!drain(receiver).empty()) sent_after.push_back(block);
        }
        EXPECT_EQ(sent_after,
                  (std::vector<std::size_t>{c.blocks_per_value, 2 * c.blocks_per_value, 3 * c.blocks_per_value}));
    }
}

TEST(LevelMeterProcess, AGoneReceiverOnlyLeavesADebugRecord) {
    test::CapturedLog log;
    auto channel = make_channel<double>();
    LevelMeter meter(channel.first, 10);
    { auto gone = std::move(channel.second); }
    meter.process(constant_block(10, 0.5f));
    EXPECT_TRUE(log.has(Level::Debug, kLevelMeterTarget,
                        "Failed to send audio level: channel disconnected (sending on a closed channel)"));
}

TEST(LevelEmitGateRules, EmitsOnlyValuesThatMovedEnoughAtMostEveryHundredMilliseconds) {
    struct Step {
        int at_ms;
        double value;
        bool emitted;
    };
    const std::vector<Step> steps = {
        {0, 0.0, false},                         // silence from the start never differs from the initial 0
        {50, 0.5, false},                        // moved, but within 100 ms of the start
        {100, 0.5, true},                        // 100 ms after the start
        {150, 0.9, false},                       // moved, too soon: dropped, not queued
        {199, 0.9, false},  {200, 0.54, false},  // in time, but only 0.04 away from 0.5
        {210, 0.9, true},   {260, 0.0, false},  {310, 0.86, false},  // 0.04 below 0.9
        {400, 0.0, true},  // a drop to silence, once it is far enough and late enough
        {900, 0.04, false}, {900, 0.06, true},
    };
    const fw::Clock::time_point start{};
    LevelEmitGate gate(start);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        EXPECT_EQ(gate.admit(step.value, start + std::chrono::milliseconds(step.at_ms)), step.emitted);
    }
}

// A headless application on virtual time with a pill window the window manager knows.
class EmitterApp {
public:
    explicit EmitterApp(bool with_pill) : app_(options(clock_)) {
        auto app_state = state::AppState::create();
        handle().manage(app_state);
        WindowManager manager(handle());
        if (with_pill) manager.set_pill_window(*handle().get_window("pill"));
        app_state->set_window_manager(manager);
    }
    fw::AppHandle handle() const { return app_.handle(); }
    fw::VirtualClock& clock() { return *clock_; }
    std::vector<double> pill_levels() const {
        std::vector<double> values;
        for (const auto& event : app_.backend().page("pill")->events_named(kAudioLevelEvent)) {
            values.push_back(event.payload.get<double>());
        }
        return values;
    }

private:
    static test::TestAppOptions options(std::shared_ptr<fw::VirtualClock> clock) {
        test::TestAppOptions options = test::state_app_options({"pill"});
        options.identifier = "com.tavrin.leveltest";
        options.name = "Level Test";
        options.clock = std::move(clock);
        return options;
    }

    std::shared_ptr<fw::VirtualClock> clock_ = std::make_shared<fw::VirtualClock>();
    test::TestApp app_;
};

TEST(LevelEmitter, SendsAudioLevelThroughThePillAndEndsWhenTheChannelCloses) {
    EmitterApp app(true);
    auto [sender, receiver] = make_channel<double>();
    std::thread emitter(run_audio_level_emitter, std::move(receiver), app.handle());
    ASSERT_TRUE(sender.wait_receiver_idle());

    // Each value is handled before the clock moves on.
    auto send = [&sender](double value) {
        ASSERT_TRUE(sender.send(value));
        ASSERT_TRUE(sender.wait_receiver_idle());
    };
    send(0.5);  // within 100 ms of the start
    app.clock().advance(150ms);
    send(0.0);  // no change
    send(0.5);  // emitted
    send(0.9);  // too soon after it
    app.clock().advance(100ms);
    send(0.52);  // too small a change
    send(0.0);   // emitted

    { auto last = std::move(sender); }
    emitter.join();  // returns only because the channel closed

    std::vector<double> levels;
    (void)tavrin::test::eventually([&] {
        levels = app.pill_levels();
        return levels.size() >= 2;
    });
    EXPECT_EQ(levels, (std::vector<double>{0.5, 0.0}));
}

TEST(LevelEmitter, WithoutAPillTheValuesAreLostAndTheThreadStillEnds) {
    EmitterApp app(false);
    auto [sender, receiver] = make_channel<double>();
    std::thread emitter(run_audio_level_emitter, std::move(receiver), app.handle());
    app.clock().advance(1s);
    ASSERT_TRUE(sender.send(0.8));
    ASSERT_TRUE(sender.wait_receiver_idle());
    { auto last = std::move(sender); }
    emitter.join();
    EXPECT_TRUE(app.pill_levels().empty());
}

}  // namespace
}  // namespace tavrin::audio
