// The input devices of a desktop with a sound server, from the server's sources: which are
// listed and by which names, which is the default, and when another library stands in.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sound_server_capture.hpp"
#include "commands/audio_devices.hpp"
#include "framework/clock.hpp"
#include "support/scripted_capture.hpp"

namespace tavrin::audio {
namespace {

// A server whose sources a test sets; none set: no server answers.
class FakeSoundServer final : public fw::SoundServer {
public:
    // Returns the scripted sources when `now` is set, and a connection error otherwise. The first
    // success sets `answered`, and nothing resets it; the fallback test depends on that.
    fw::Result<fw::SoundSources> sources() override {
        if (!now) return fw::err("No sound server answers: Connection refused");
        answered = true;
        return *now;
    }
    // Reports whether the server ever answered, which is separate from whether it answers now.
    bool has_answered() const override { return answered; }
    // Recording is not exercised in these tests and always fails.
    fw::Result<std::unique_ptr<fw::SoundRecording>> record(const std::string&, std::uint16_t, std::uint32_t,
                                                           fw::SoundSamples, fw::SoundStreamEnded) override {
        return fw::err("not recorded here");
    }
    // Change callbacks are dropped. The tests change `now` and simply list the devices again.
    void on_sources_changed(std::function<void()>) override {}

    std::optional<fw::SoundSources> now;
    bool answered = false;
};

// Every source has 2 channels at 48000 Hz, which are the numbers the config check expects. The
// last field marks a monitor.
fw::SoundSource input(std::string name, std::string description) {
    return fw::SoundSource{std::move(name), std::move(description), 2, 48000, false};
}
fw::SoundSource monitor(std::string name, std::string description) {
    return fw::SoundSource{std::move(name), std::move(description), 2, 48000, true};
}

// Repeated descriptions get " (2)", " (3)" and so on, skipping numbers already used. In "Mic",
// "Mic (2)", "Mic", the third becomes "Mic (3)" because "Mic (2)" is taken.
TEST(SourceNames, EveryNameIsADescriptionOnceInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> descriptions;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"distinct", {"Built-in Audio", "USB Headset Mono"}, {"Built-in Audio", "USB Headset Mono"}},
        {"two alike", {"USB Mic", "USB Mic", "USB Mic"}, {"USB Mic", "USB Mic (2)", "USB Mic (3)"}},
        {"a number taken already", {"Mic", "Mic (2)", "Mic"}, {"Mic", "Mic (2)", "Mic (3)"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fw::SoundSource> sources;
        // Every source gets the same name "x", which shows that only descriptions decide the
        // listed names.
        for (const auto& description : c.descriptions) sources.push_back(input("x", description));
        EXPECT_EQ(source_names(sources), c.names);
    }
}

class SoundServerCaptureTest : public ::testing::Test {
protected:
    SoundServerCaptureTest() {
        alsa->set_devices({ScriptedDevice{"default"}, ScriptedDevice{"pulse"}}, 0);
    }

    // Lists through the page command's own helper, so the tests check exactly what the pages
    // receive.
    std::vector<std::string> names() { return commands::input_device_names_of(*capture); }
    std::string default_name() {
        auto device = capture->default_input_device();
        // "none" means there is no default device; "?" means a default exists but has no name.
        return device ? device->name().value_or("?") : "none";
    }

    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    std::shared_ptr<ScriptedCapture> alsa = std::make_shared<ScriptedCapture>(std::make_shared<fw::VirtualClock>());
    // Members initialise in declaration order, so server and alsa exist before the capture is
    // built over them.
    std::shared_ptr<AudioCapture> capture = make_sound_server_capture(server, alsa);
};

TEST_F(SoundServerCaptureTest, TheSourcesAreListedByDescriptionWithoutMonitorsWithTheServersDefault) {
    struct Case {
        const char* name;
        fw::SoundSources sources;
        std::vector<std::string> listed;
        std::string default_device;
    };
    // Monitors are never listed, yet one can still be the default, reported by its description. An
    // empty default name gives no default device.
    const std::vector<Case> cases = {
        {"a headset and a webcam",
         {{monitor("speakers.monitor", "Monitor of Built-in Audio"), input("builtin", "Built-in Audio Analog Stereo"),
           input("usb", "USB Headset Mono"), input("cam", "Webcam")},
          "usb"},
         {"Built-in Audio Analog Stereo", "USB Headset Mono", "Webcam"},
         "USB Headset Mono"},
        {"two of one kind",
         {{input("usb1", "USB Mic"), input("usb2", "USB Mic")}, "usb2"},
         {"USB Mic", "USB Mic (2)"},
         "USB Mic (2)"},
        {"a monitor as the default",
         {{monitor("sink.monitor", "Monitor of Null Output"), input("usb", "USB Headset Mono")}, "sink.monitor"},
         {"USB Headset Mono"},
         "Monitor of Null Output"},
        {"no default", {{input("usb", "USB Headset Mono")}, ""}, {"USB Headset Mono"}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->now = c.sources;
        EXPECT_EQ(names(), c.listed);
        EXPECT_EQ(default_name(), c.default_device);
        auto device = capture->default_input_device();
        if (!device) continue;
        auto config = device->default_input_config();
        ASSERT_TRUE(config.ok());
        // The reported config is I16, with the source's own channel count and rate.
        EXPECT_EQ(config.value().format, SampleFormat::I16);
        EXPECT_EQ(config.value().channels, 2);
        EXPECT_EQ(config.value().sample_rate, 48000u);
    }
}

TEST_F(SoundServerCaptureTest, AlsaStandsInOnlyWhileNoServerHasAnswered) {
    // Before any server answer, the ALSA devices are listed.
    EXPECT_EQ(names(), (std::vector<std::string>{"default", "pulse"})) << "no server: ALSA's devices";
    EXPECT_EQ(default_name(), "default");

    server->now = fw::SoundSources{{input("usb", "USB Headset Mono")}, "usb"};
    EXPECT_EQ(names(), (std::vector<std::string>{"USB Headset Mono"}));

    // Gone after it answered: no microphone at all, rather than ALSA's way to the same server.
    server->now.reset();
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(default_name(), "none");
}

}  // namespace
}  // namespace tavrin::audio
