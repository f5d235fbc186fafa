// A real capture through PortAudio: speech made by espeak-ng is played into the null sink of a
// private PulseAudio server (scripts/test starts it), whose monitor is the default source, so
// ALSA's pulse plug-in hands it to PortAudio as the default input device. The silence after
// the speech must end the capture by itself.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <future>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/mp3_encoder.hpp"
#include "audio/portaudio_capture.hpp"
#include "audio/recorder.hpp"
#include "commands/audio_devices.hpp"
#include "framework/clock.hpp"
#include "state_fixture.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/loudness.hpp"
#include "support/mp3_decode.hpp"
#include "support/scoped_test_env.hpp"
#include "support/required_service.hpp"
#include "support/sink_player.hpp"
#include "support/speech_alignment.hpp"

namespace tavrin::audio {
namespace {

using namespace std::chrono_literals;

// The null sink that scripts/test sets up; anything else is somebody's real sound card.
constexpr const char* kTestSource = "tavrin_test_sink.monitor";

bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(RealCapture, SpeechThenSilenceThroughPortAudioEndsByTheSilenceRule) {
    if (!succeeds("pactl info")) TAVRIN_SKIP_WITHOUT_SERVICE("no PulseAudio server reachable");
    if (output_of("pactl get-default-source") != kTestSource) {
        TAVRIN_SKIP_WITHOUT_SERVICE("the PulseAudio server is not the private test server (default source is not "
                                    << kTestSource << ")");
    }
    if (!succeeds("command -v espeak-ng") || !succeeds("command -v paplay")) {
        TAVRIN_SKIP_WITHOUT_SERVICE("espeak-ng or paplay missing");
    }

    test::StateTempDir dir;
    const auto speech = dir.path() / "speech.wav";
    ASSERT_TRUE(
        succeeds("espeak-ng -w '" + speech.string() + "' 'Please take a note. The meeting moves to Thursday.'"));

    AudioRecorder recorder(std::make_shared<PortAudioCapture>(), &open_mp3_stream, std::make_shared<fw::SystemClock>());
    auto started = recorder.start_recording(std::nullopt, false);
    ASSERT_TRUE(started.ok()) << started.error();
    auto levels = recorder.take_level_receiver();
    ASSERT_TRUE(levels.has_value());
    // The first level value means blocks are flowing: the microphone is listening.
    auto first_level = std::async(std::launch::async, [&levels] { return levels->recv(); });
    if (first_level.wait_for(15s) != std::future_status::ready) {
        auto stop = recorder.stop_recording();  // closes the level channel, which frees the wait
        FAIL() << "no audio block within 15 s: " << (stop.ok() ? std::string("no error") : stop.error());
    }
    if (!first_level.get().has_value()) {
        auto stop = recorder.stop_recording();
        FAIL() << "the capture ended before any block: " << (stop.ok() ? std::string("no error") : stop.error());
    }
    ASSERT_TRUE(recorder.is_recording());

    ASSERT_TRUE(succeeds("paplay '" + speech.string() + "'"));

    // 3 s of silence after the last word end the capture; allow for a slow machine.
    (void)test::eventually([&] { return !recorder.is_recording(); }, 30s, 20ms);
    ASSERT_FALSE(recorder.is_recording()) << "the silence did not end the capture";

    auto outcome = recorder.stop_recording();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().kind, RecordingOutcome::Kind::SilenceStopped);
    EXPECT_GE(outcome.value().channels, 1u);
    EXPECT_LE(outcome.value().channels, 2u);
    EXPECT_GT(outcome.value().sample_rate, 0u);
    EXPECT_GT(test::loudest_window(outcome.value()), kVoiceThreshold) << "the speech did not reach the recording";
    EXPECT_GT(outcome.value().mp3.size(), 100u);
    // Encoded block by block while the microphone ran, the MP3 is byte for byte the one a single
    // call makes of the same samples.
    auto whole = encode_mp3(outcome.value().samples, outcome.value().sample_rate, outcome.value().channels);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_TRUE(outcome.value().mp3 == whole.value()) << "the MP3 differs from a one-call encoding";

    // The MP3 holds the whole capture: decoded, it lasts as long as the samples, plus at
    // most a few frames of encoder delay and padding.
    const RecordingOutcome& recording = outcome.value();
    auto decoded = test::decode_mp3(recording.mp3);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const double captured_seconds =
        static_cast<double>(recording.samples.size() / recording.channels) / static_cast<double>(recording.sample_rate);
    const double frame_seconds =
        (decoded.value().rate >= 32000 ? 1152.0 : 576.0) / static_cast<double>(decoded.value().rate);
    EXPECT_EQ(decoded.value().channels, 2);
    EXPECT_GE(decoded.value().seconds(), captured_seconds);
    EXPECT_LE(decoded.value().seconds(), captured_seconds + 4 * frame_seconds);
}

// A sound server that dies under a running stream (PipeWire restarted, a USB headset's server
// gone) is reported through the stream's error callback; the stream then closes cleanly. The
// server here is one of the case's own, so the test command's shared one is not disturbed.
TEST(RealCapture, AStreamWhoseSoundServerGoesAwaySaysSoAndCloses) {
    if (output_of("pactl get-default-source") != kTestSource) {
        TAVRIN_SKIP_WITHOUT_SERVICE("not under the test command's private PulseAudio server");
    }
    if (!succeeds("command -v pulseaudio")) TAVRIN_SKIP_WITHOUT_SERVICE("pulseaudio missing");

    test::StateTempDir dir;
    const auto socket = dir.path() / "native";
    const auto script = dir.path() / "own.pa";
    std::ofstream(script) << "load-module module-null-sink sink_name=own_sink rate=16000 channels=1\n"
                          << "load-module module-native-protocol-unix socket=" << socket.string()
                          << " auth-anonymous=1\n"
                          << "set-default-source own_sink.monitor\n";
    std::filesystem::create_directories(dir.path() / "runtime");
    test::ScopedEnv runtime("PULSE_RUNTIME_PATH", (dir.path() / "runtime").string());
    test::ScopedEnv state("PULSE_STATE_PATH", (dir.path() / "state").string());
    test::ScopedEnv home("HOME", dir.path().string());
    auto server = std::make_unique<test_support::ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script.string()});
    test::ScopedEnv address("PULSE_SERVER", "unix:" + socket.string());
    (void)test::eventually([] { return succeeds("pactl info"); }, 20s, 50ms);
    ASSERT_EQ(output_of("pactl get-default-source"), "own_sink.monitor") << "the case's own server did not start";

    PortAudioCapture capture;
    const auto device = capture.default_input_device();
    ASSERT_TRUE(device) << "no default input device";
    auto config = device->default_input_config();
    ASSERT_TRUE(config.ok()) << config.error();
    std::mutex mutex;
    std::condition_variable changed;
    std::string error;
    auto stream = device->build_input_stream(
        {config.value().channels, config.value().sample_rate}, config.value().format, [](const InputBlock&) {},
        [&](const std::string& text) {
            std::lock_guard lock(mutex);
            error = text;
            changed.notify_all();
        });
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->start().ok());

    server.reset();  // killed
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return !error.empty(); })) << "the stream never said it ended";
    }
    EXPECT_NE(error.find("ended unexpectedly"), std::string::npos) << error;
    stream.value()->close();
}

// ---- speech fidelity: nothing of what is said from the moment the recording is asked for is lost

// Why the test command's private sound server cannot be used, or empty.
std::string sound_problem() {
    if (output_of("pactl get-default-source") != kTestSource) return "not under the test command's PulseAudio server";
    if (!succeeds("command -v espeak-ng") || !succeeds("command -v pacat")) return "espeak-ng or pacat missing";
    return {};
}

// The words start at the file's first moment, as when somebody talks as soon as the pill shows.
std::filesystem::path render_speech(const std::filesystem::path& folder) {
    const auto wav = folder / "speech.wav";
    if (!succeeds("espeak-ng -a 180 -w '" + wav.string() + "' 'Move the meeting to Thursday at ten.'")) return {};
    return wav;
}

// Asks for a recording, has the words played into the sink as soon as the capture runs, and
// stops once they were heard. The capture's stream opens on its own thread after the request
// has returned, and on a loaded machine that can take longer than the player's buffer delays
// the words: played at once, they began before the capture's first sample. The first level
// value (after a tenth of a second of blocks) says the stream delivers; how long that took is a
// benchmark figure and is only reported.
test::SpeechAlignment dictate(AudioRecorder& recorder, const std::optional<std::string>& device,
                              const test::Pcm& words, test::SinkPlayer& player, std::string& failure,
                              std::chrono::milliseconds* running_after = nullptr) {
    const auto asked = std::chrono::steady_clock::now();
    if (auto started = recorder.start_recording(device, false); !started) {
        failure = started.error();
        return {};
    }
    auto levels = recorder.take_level_receiver();
    if (!levels) {
        (void)recorder.stop_recording();
        failure = "the recording gave no level receiver";
        return {};
    }
    {
        auto first_level = std::async(std::launch::async, [&levels] { return levels->recv(); });
        if (first_level.wait_for(15s) != std::future_status::ready) {
            auto stop = recorder.stop_recording();  // closes the level channel, which frees the wait
            failure = "no audio block within 15 s: " + (stop.ok() ? std::string("no error") : stop.error());
            return {};
        }
        if (!first_level.get().has_value()) {
            auto stop = recorder.stop_recording();
            failure = "the capture ended before any block: " + (stop.ok() ? std::string("no error") : stop.error());
            return {};
        }
    }
    if (running_after)
        *running_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    player.play(words.samples);
    const bool played = player.wait_played();
    auto outcome = recorder.stop_recording();
    if (!played) failure = "the player did not play the words";
    if (!outcome) failure = outcome.error();
    if (!failure.empty()) return {};
    const RecordingOutcome& recording = outcome.value();
    return test::align_speech(words,
                              test::Pcm{recording.samples, static_cast<int>(recording.sample_rate), recording.channels});
}

// The words and a player that runs all along, or why there are none.
struct Words {
    explicit Words(const std::filesystem::path& folder) {
        const auto wav = render_speech(folder);
        if (wav.empty()) {
            problem = "espeak-ng rendered nothing";
            return;
        }
        auto read = test::read_wav(wav);
        if (!read || read.value().channels != 1) {
            problem = read ? "espeak-ng wrote more than one channel" : read.error();
            return;
        }
        pcm = std::move(read).value();
        // A short quiet lead-in: the first word lies inside what the player hands over, never
        // on its first sample.
        pcm.samples.insert(pcm.samples.begin(), static_cast<std::size_t>(pcm.rate / 50), std::int16_t{0});
        // The words are handed over once the capture runs, so how soon they sound does not
        // matter here; a deep buffer keeps a starved feeding thread from leaving gaps in them.
        player = std::make_unique<test::SinkPlayer>("tavrin_test_sink", pcm.rate, std::string(),
                                                    std::chrono::milliseconds(1000));
        if (!player->ready()) problem = "pacat could not be started";
    }
    std::string problem;
    test::Pcm pcm;
    std::unique_ptr<test::SinkPlayer> player;
};

std::unique_ptr<AudioRecorder> real_recorder(std::shared_ptr<AudioCapture> capture) {
    return std::make_unique<AudioRecorder>(std::move(capture), &open_mp3_stream, std::make_shared<fw::SystemClock>());
}

// The located speech is whole: alignment is sample-exact at the played rate, and a capture that
// listens before the first word loses nothing of it. The only slack is one sample of the played
// rate's grid, on which the capture's resampled first sample may fall either side of the onset.
void expect_whole(const test::SpeechAlignment& alignment, const std::string& failure) {
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(alignment.found) << test::describe(alignment);
    constexpr double kOneSampleMs = 1000.0 / 22050.0;
    EXPECT_LE(alignment.head_lost_ms, kOneSampleMs) << test::describe(alignment);
    EXPECT_LE(alignment.tail_lost_ms, kOneSampleMs) << test::describe(alignment);
    // Located, not matched to noise. How closely the rest matches is a benchmark figure: on a
    // machine this busy a player starved in mid-sentence leaves gaps that lower it.
    EXPECT_GT(alignment.correlation, 0.5) << test::describe(alignment);
}

TEST(RealCaptureFidelity, SpeechFromTheFirstMomentIsKeptWhateverTheDeviceListDid) {
    if (const auto problem = sound_problem(); !problem.empty()) TAVRIN_SKIP_WITHOUT_SERVICE(problem);
    test::StateTempDir dir;
    Words words(dir.path());
    ASSERT_TRUE(words.problem.empty()) << words.problem;
    auto capture = std::make_shared<PortAudioCapture>();
    (void)capture->input_devices();
    ASSERT_TRUE(PortAudioCapture::wait_devices_settled(20s));
    auto recorder = real_recorder(capture);

    struct Case {
        const char* name;
        std::optional<std::string> device;
        std::function<void()> before;
        std::function<void()> after;
    };
    std::string second_sink;
    const std::vector<Case> cases = {
        {"a stored microphone that is absent", "Tavrin Ghost Headset", [] {}, [] {}},
        {"right after the pages asked for the devices", std::nullopt,
         [&] { (void)commands::input_device_names_of(*capture); }, [] {}},
        {"after a device was added to the sound server", std::nullopt,
         [&] {
             second_sink = output_of("pactl load-module module-null-sink sink_name=tavrin_second_sink");
             // Whatever the program does about it has had its moment.
             std::this_thread::sleep_for(3s);
             (void)PortAudioCapture::wait_devices_settled(20s);
         },
         [&] {
             if (!second_sink.empty()) (void)succeeds("pactl unload-module " + second_sink);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::string failure;
        std::chrono::milliseconds running_after{0};
        const auto alignment = dictate(*recorder, c.device, words.pcm, *words.player, failure, &running_after);
        c.after();
        expect_whole(alignment, failure);
        std::printf("[ fidelity ] %s: %s, capture running after %lld ms\n", c.name, test::describe(alignment).c_str(),
                    static_cast<long long>(running_after.count()));
    }
}

// Run only in a child process by the test below, so the library starts there for the first time.
TEST(RealCaptureFidelity, DISABLED_TheFirstDictationAfterStartUp) {
    if (const auto problem = sound_problem(); !problem.empty()) TAVRIN_SKIP_WITHOUT_SERVICE(problem);
    test::StateTempDir dir;
    Words words(dir.path());
    ASSERT_TRUE(words.problem.empty()) << words.problem;
    auto capture = std::make_shared<PortAudioCapture>();
    // What set-up does first: the tray lists the microphones, which starts the library; the
    // windows are made while the library warms up.
    (void)commands::input_device_names_of(*capture);
    ASSERT_EQ(PortAudioCapture::library_starts(), 1u);
    ASSERT_TRUE(PortAudioCapture::wait_devices_settled(20s));
    auto recorder = real_recorder(capture);
    std::string failure;
    std::chrono::milliseconds running_after{0};
    const auto alignment = dictate(*recorder, std::nullopt, words.pcm, *words.player, failure, &running_after);
    expect_whole(alignment, failure);
    std::printf("[ fidelity ] the first dictation after start-up: %s, capture running after %lld ms\n",
                test::describe(alignment).c_str(), static_cast<long long>(running_after.count()));
}

TEST(RealCaptureFidelity, TheFirstDictationAfterStartUpKeepsItsFirstWords) {
    if (const auto problem = sound_problem(); !problem.empty()) TAVRIN_SKIP_WITHOUT_SERVICE(problem);
    // Not one shard of the parent's run, and no report of its own.
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=RealCaptureFidelity.DISABLED_TheFirstDictationAfterStartUp 2>&1";
    std::string printed;
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
        status = ::pclose(pipe);
    }
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
}

// Run only in a child process by the test below, so the library starts there for the first time.
TEST(RealCapture, DISABLED_StartsTheCaptureLibrary) {
    PortAudioCapture capture;
    (void)capture.input_devices();
    EXPECT_EQ(PortAudioCapture::library_starts(), 1u);
}

// The audio library probes its JACK host at start; with no JACK server that used to print a
// dozen connection errors on standard error. They belong in the debug log.
TEST(RealCapture, StartingTheLibraryPrintsNoJackNoiseOnStandardError) {
    const std::string command =
        "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
        "' --gtest_also_run_disabled_tests --gtest_filter=RealCapture.DISABLED_StartsTheCaptureLibrary"
        " 2>&1 >/dev/null";
    std::string printed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << "the library start failed";
    }
    std::string lower = printed;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("jack"), std::string::npos) << printed;
    EXPECT_EQ(lower.find("cannot connect to server"), std::string::npos) << printed;
}

}  // namespace
}  // namespace tavrin::audio
