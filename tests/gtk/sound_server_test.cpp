// The desktop's sound server as the program's microphones, through libpulse, on a PulseAudio
// server of the case's own: two named sources, each fed by the monitor of a null output of its
// own, so that what is played into one output is what that microphone hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/recorder.hpp"
#include "audio/sound_server_capture.hpp"
#include "commands/audio_devices.hpp"
#include "framework/clock.hpp"
#include "framework/gtk/pulse_sound_server.hpp"
#include "support/eventually.hpp"
#include "support/loudness.hpp"
#include "support/private_sound_server.hpp"
#include "support/required_service.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using audio::AudioRecorder;
using audio::RecordingOutcome;

// The descriptions that kTwoMicrophones gives its two sources; the capture lists microphones by
// these descriptions, not by the source names usb_headset and webcam.
constexpr const char* kHeadset = "USB Headset Mono";
constexpr const char* kWebcam = "Webcam Mic";

// Commands for the case's own server: two mono null outputs at different rates, each output's
// monitor remapped as a described source, and usb_headset made the default source, which the first
// case expects. Each output is loaded before the remap that names its monitor as master.
const std::vector<std::string> kTwoMicrophones = {
    "load-module module-null-sink sink_name=headset_out rate=48000 channels=1",
    "load-module module-remap-source source_name=usb_headset master=headset_out.monitor "
    "source_properties=\"device.description='USB Headset Mono'\"",
    "load-module module-null-sink sink_name=webcam_out rate=16000 channels=1",
    "load-module module-remap-source source_name=webcam master=webcam_out.monitor "
    "source_properties=\"device.description='Webcam Mic'\"",
    "set-default-source usb_headset",
};

// Runs the command through the shell with its output discarded; true only when std::system returns
// 0. Callers single-quote the paths they put into the command.
bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class SoundServerTest : public ::testing::Test {
protected:
    // A missing tool skips the case, but a server that will not start fails it. The change
    // listener is registered before the capture exists, so `changes` counts every sources-changed
    // event from then on, and the cases compare it before and after each server action.
    void SetUp() override {
        if (!succeeds("command -v pulseaudio") || !succeeds("command -v pactl")) {
            TAVRIN_SKIP_WITHOUT_SERVICE("pulseaudio or pactl missing");
        }
        ASSERT_TRUE(server.start()) << "the case's own sound server did not start";
        pulse = fw::gtk::make_pulse_sound_server("Tavrin tests");
        pulse->on_sources_changed([this] { ++changes; });
        capture = audio::make_sound_server_capture(pulse, nullptr);
    }

    // Each call builds a new recorder over the fixture's one shared capture, encoding with the MP3
    // stream opener and timed by the system clock.
    std::unique_ptr<AudioRecorder> recorder() {
        return std::make_unique<AudioRecorder>(capture, &audio::open_mp3_stream, std::make_shared<fw::SystemClock>());
    }

public:
    // Until the capture delivers: its first level value.
    static bool listening(AudioRecorder& recorder, std::optional<audio::LevelReceiver>& levels) {
        // `levels` is the caller's, so the receiver lives on after the call. recv runs on its own
        // thread so that the wait can end after 15 s; the result is true only if a level value
        // actually arrived. On a timeout, the future from std::async still waits for recv to
        // return when it is destroyed.
        levels = recorder.take_level_receiver();
        if (!levels) return false;
        auto first = std::async(std::launch::async, [&levels] { return levels->recv(); });
        return first.wait_for(15s) == std::future_status::ready && first.get().has_value();
    }

protected:
    // The names the commands layer reports for the shared capture, in the order the capture gives
    // them.
    std::vector<std::string> names() const { return commands::input_device_names_of(*capture); }

    // The members are initialised in declaration order, so the folder exists before the server is
    // built on its path, and the server is destroyed before the folder is.
    test::TempDir dir{"tavrin-sound-server"};
    test_support::PrivateSoundServer server{dir.path(), kTwoMicrophones};
    std::shared_ptr<fw::SoundServer> pulse;
    std::shared_ptr<audio::AudioCapture> capture;
    // Atomic because the listener increments it while the case body reads it.
    std::atomic<int> changes{0};
};

TEST_F(SoundServerTest, TheMicrophonesAreTheNamedSourcesByDescriptionWithTheServersDefault) {
    EXPECT_EQ(names(), (std::vector<std::string>{kHeadset, kWebcam})) << "monitors are left out, the order is the server's";
    auto device = capture->default_input_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name().value_or("?"), kHeadset);

    // The new default is polled for up to 5 s rather than checked once, because the server's
    // change may reach the capture later.
    ASSERT_TRUE(server.pactl("set-default-source webcam"));
    EXPECT_TRUE(test::eventually([&] {
        auto now = capture->default_input_device();
        return now && now->name().value_or("") == kWebcam;
    }, 5s, 20ms)) << "the default follows the server";
}

// Records `chosen` and `other` at once while the speech plays through `play`: the chosen one
// hears it, the other does not.
void expect_only_chosen_hears(const std::shared_ptr<audio::AudioCapture>& capture, const std::string& chosen,
                              const std::string& other, const std::function<bool()>& play) {
    // This repeats the fixture's recorder() because this free function has no fixture to call it
    // on; both recorders share one capture.
    const auto make = [&] {
        return std::make_unique<AudioRecorder>(capture, &audio::open_mp3_stream, std::make_shared<fw::SystemClock>());
    };
    auto first = make();
    auto second = make();
    // Both recordings run at once, and each must deliver a level before anything plays, so the
    // speech cannot start before either stream is live.
    ASSERT_TRUE(first->start_recording(chosen, false).ok());
    ASSERT_TRUE(second->start_recording(other, false).ok());
    std::optional<audio::LevelReceiver> first_levels;
    std::optional<audio::LevelReceiver> second_levels;
    ASSERT_TRUE(SoundServerTest::listening(*first, first_levels)) << chosen << " delivers nothing";
    ASSERT_TRUE(SoundServerTest::listening(*second, second_levels)) << other << " delivers nothing";

    // The speech is played synchronously, and must report success, before both recordings stop.
    ASSERT_TRUE(play());
    auto heard = first->stop_recording();
    auto quiet = second->stop_recording();
    ASSERT_TRUE(heard.ok()) << heard.error();
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    // Each recording's loudest window is compared with the voice threshold: the chosen source must
    // lie above it and the other below it.
    EXPECT_GT(test::loudest_window(heard.value()), audio::kVoiceThreshold) << "the speech did not reach " << chosen;
    EXPECT_LT(test::loudest_window(quiet.value()), audio::kVoiceThreshold) << other << " heard it too";
    // No stream end means the chosen recording was not cut short; in the case where the server is
    // killed, this field carries the reason instead.
    EXPECT_FALSE(heard.value().stream_end.has_value());
}

// Writes speech.wav into `folder` with espeak-ng; an empty path means it failed, and callers
// assert against that.
std::filesystem::path spoken(const std::filesystem::path& folder) {
    const auto speech = folder / "speech.wav";
    if (!succeeds("espeak-ng -w '" + speech.string() + "' 'Send the report to the team.'")) return {};
    return speech;
}

TEST_F(SoundServerTest, ACaptureFromTheSecondSourceHearsWhatIsPlayedIntoItsOutputOnly) {
    if (!succeeds("command -v espeak-ng") || !succeeds("command -v paplay")) {
        TAVRIN_SKIP_WITHOUT_SERVICE("espeak-ng or paplay missing");
    }
    const auto speech = spoken(dir.path());
    ASSERT_FALSE(speech.empty());
    // The speech is played into webcam_out, whose monitor feeds only the webcam source, so the
    // default headset must stay quiet.
    expect_only_chosen_hears(capture, kWebcam, kHeadset, [&] { return server.play(speech, "webcam_out"); });
}

// The test command's own desktop (scripts/test): its two named microphones beside the monitor
// that is its default source.
TEST(TestDesktopMicrophones, AreListedByDescriptionAndTheSecondHearsItsOwnOutput) {
    // This case uses no fixture and no server of its own. It runs only when PULSE_SERVER is set
    // and a tavrin_webcam source exists, and it expects that desktop's source names rather than
    // kHeadset and kWebcam.
    const char* address = std::getenv("PULSE_SERVER");
    if (!address || !succeeds("pactl list short sources | grep -q tavrin_webcam")) {
        TAVRIN_SKIP_WITHOUT_SERVICE("not under the test command's PulseAudio server");
    }
    if (!succeeds("command -v espeak-ng") || !succeeds("command -v paplay")) {
        TAVRIN_SKIP_WITHOUT_SERVICE("espeak-ng or paplay missing");
    }
    auto capture = audio::make_sound_server_capture(fw::gtk::make_pulse_sound_server("Tavrin tests"), nullptr);
    EXPECT_EQ(commands::input_device_names_of(*capture), (std::vector<std::string>{"USB_Headset", "Webcam"}));
    test::TempDir dir("tavrin-test-desktop");
    const auto speech = spoken(dir.path());
    ASSERT_FALSE(speech.empty());
    expect_only_chosen_hears(capture, "Webcam", "USB_Headset", [&] {
        return succeeds("paplay --device=tavrin_webcam_out '" + speech.string() + "'");
    });
}

// The extra source is remapped from webcam_out's monitor. Its description has no spaces, so it
// needs no quoting, and it is listed after the other two.
TEST_F(SoundServerTest, ASourceLoadedOrUnloadedIsListedOrGoneAndTheListenersAreTold) {
    ASSERT_EQ(names().size(), 2u);
    const int before = changes.load();
    auto module = server.pactl(
        "load-module module-remap-source source_name=desk master=webcam_out.monitor "
        "source_properties=device.description=Desk_Mic");
    // The pactl result holds the loaded module's index, which is used below to unload that module.
    ASSERT_TRUE(module) << "the source could not be loaded";
    // Told without being asked: the server's own change events.
    EXPECT_TRUE(test::eventually([&] { return changes.load() > before; }, 5s, 10ms));
    EXPECT_EQ(names(), (std::vector<std::string>{kHeadset, kWebcam, "Desk_Mic"}));

    // Taking a new baseline after the load means the next change can only come from the unload.
    const int loaded = changes.load();
    ASSERT_TRUE(server.pactl("unload-module " + *module));
    EXPECT_TRUE(test::eventually([&] { return changes.load() > loaded; }, 5s, 10ms));
    EXPECT_EQ(names(), (std::vector<std::string>{kHeadset, kWebcam}));
}

TEST_F(SoundServerTest, AServerThatGoesAwayEndsTheCaptureAndItsReturnBringsTheMicrophonesBack) {
    auto recording = recorder();
    std::atomic<int> failures{0};
    // Exactly one failure is expected, and it must arrive without the case asking for it.
    recording->on_capture_failed([&] { ++failures; });
    ASSERT_TRUE(recording->start_recording(std::nullopt, false).ok());
    std::optional<audio::LevelReceiver> levels;
    ASSERT_TRUE(listening(*recording, levels));

    const int before = changes.load();
    server.kill();
    EXPECT_TRUE(test::eventually([&] { return failures.load() == 1; }, 10s, 10ms)) << "the capture's end was not told";
    EXPECT_FALSE(recording->is_recording()) << "the capture goes on without its stream";
    EXPECT_GT(changes.load(), before) << "the listeners were not told the sources are gone";
    auto ended = recording->stop_recording();
    ASSERT_TRUE(ended.ok()) << ended.error();
    // The recording is still reported as Stopped, so the audio captured before the server died is
    // kept, with the reason given in stream_end.
    EXPECT_EQ(ended.value().kind, RecordingOutcome::Kind::Stopped) << "what was heard is kept";
    EXPECT_EQ(ended.value().stream_end.value_or(""), "The microphone stopped: the sound server went away");

    // Gone: no microphone, and a capture fails at once instead of recording nothing.
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(capture->default_input_device());
    // With no device, starting a recording still succeeds; the missing device is reported only
    // when the recording stops.
    ASSERT_TRUE(recording->start_recording(std::nullopt, false).ok());
    auto refused = recording->stop_recording();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), audio::kNoInputDeviceError);

    // Back on the same socket: the connection comes back by itself and says so.
    const int gone = changes.load();
    // The server restarts on the same socket, and a change event is the sign that the capture
    // reconnected.
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(test::eventually([&] { return changes.load() > gone; }, 10s, 10ms))
        << "the server's return was not noticed";
    EXPECT_EQ(names(), (std::vector<std::string>{kHeadset, kWebcam}));
    // The device is named explicitly, and `levels` is reassigned to the new recording's receiver.
    ASSERT_TRUE(recording->start_recording(std::string(kWebcam), false).ok());
    ASSERT_TRUE(listening(*recording, levels)) << "the next capture after the return hears nothing";
    auto again = recording->stop_recording();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again.value().stream_end.has_value());
}

}  // namespace
}  // namespace tavrin
