// How much of what is said from the moment the pill shows reaches the speech-to-text service,
// through the real program on the private desktop: spoken words are played into the sink as
// soon as the program says it records, the upload's MP3 is decoded and located in the played
// words by cross-correlation, and the speech missing at its head and tail is printed with the
// correlation, for the first dictation after start-up, after the dashboard asked for the
// microphones, after a device was added to the sound server, and with a stored microphone that
// is absent. Rounds: TAVRIN_E2E_BENCH_ROUNDS (5 by default).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Before the desk, whose X client brings Xlib's macros (Status) that these headers would meet.
#include "support/mp3_decode.hpp"
#include "support/sink_player.hpp"
#include "support/speech_alignment.hpp"

#include "e2e/desk.hpp"

namespace tavrin::e2e {
namespace {

using test_support::FakeReply;

struct Case {
    std::vector<double> head_ms, tail_ms, correlation;
    int failed = 0;
};
using Results = std::map<std::string, Case>;

void note(Results& results, const std::string& name, const std::optional<test::SpeechAlignment>& alignment) {
    Case& entry = results[name];
    if (!alignment || !alignment->found) {
        ++entry.failed;
        return;
    }
    entry.head_ms.push_back(alignment->head_lost_ms);
    entry.tail_ms.push_back(alignment->tail_lost_ms);
    entry.correlation.push_back(alignment->correlation);
}

// The press, the words at once, the second press; the upload located in the words.
std::optional<test::SpeechAlignment> dictate(Desk& desk, test::SinkPlayer& player, const test::Pcm& words) {
    auto& app = *desk.tavrin;
    desk.stt.set_fallback(FakeReply::json(200, transcript_reply("Noted.")));
    const std::size_t before = desk.stt.request_count();
    const std::size_t from = app.mark();
    desk.x.tap(kRecordingHotkey);
    // The pill is shown with this change of the flow.
    if (!app.wait_log(kRecording, from, 30s)) return std::nullopt;
    player.play(words.samples);
    if (!player.wait_played()) return std::nullopt;
    desk.x.tap(kRecordingHotkey);
    if (!desk.stt.wait_for_requests(before + 1, 60s)) return std::nullopt;
    const auto request = desk.stt.requests().back();
    if (request.parts.empty()) return std::nullopt;
    const std::string& mp3 = request.parts.front().content;
    auto decoded = test::decode_mp3(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mp3.data()), mp3.size()));
    (void)app.wait_log(kBackAtIdle, from);
    if (!decoded) return std::nullopt;
    return test::align_speech(words, test::Pcm{decoded.value().samples, static_cast<int>(decoded.value().rate),
                                               decoded.value().channels});
}

// A second null sink on the desktop's sound server; its module index, empty on failure.
std::string add_sink(const Environment& environment) {
    Child load({.argv = {"pactl", "load-module", "module-null-sink", "sink_name=tavrin_e2e_second_sink"},
                .environment = environment,
                .pipe_output = true});
    std::string index;
    for_each_line(load.output_fd(), [&](const std::string& line) { index = line; });
    (void)load.wait_exit(10s);
    return index;
}

// The sound server's variables for a command line.
std::string sound_variables(const Environment& environment) {
    std::string prefix;
    for (const auto& [name, value] : environment) {
        if (name.rfind("PULSE_", 0) == 0) prefix += name + "='" + value + "' ";
    }
    return prefix;
}

bool round(Results& results, const test::Pcm& words) {
    // One playback stream all along: one that starts anew loses its opening to the null sink.
    test::SinkPlayer player(DesktopSession::kSinkName, words.rate, sound_variables(shared_desktop().environment()));
    if (!player.ready()) return false;
    {
        Desk desk;
        desk.start_tavrin();
        if (!desk.tavrin->wait_ready() || !desk.open_entry()) return false;
        note(results, "first dictation after start-up", dictate(desk, player, words));
        // The dashboard's microphone picker asks for the devices as the dashboard is shown.
        if (desk.tray.click("App Dashboard")) {
            std::this_thread::sleep_for(1s);
            note(results, "after the dashboard asked for the microphones", dictate(desk, player, words));
        } else {
            note(results, "after the dashboard asked for the microphones", std::nullopt);
        }
        const std::string sink = add_sink(desk.desktop.environment());
        std::this_thread::sleep_for(1s);
        note(results, "after a device was added to the sound server",
             sink.empty() ? std::nullopt : dictate(desk, player, words));
        if (!sink.empty()) (void)run_to_end({"pactl", "unload-module", sink}, desk.desktop.environment());
    }
    Desk desk;
    desk.home.settings({{"selected_microphone", "Tavrin Ghost Headset"}});
    desk.start_tavrin();
    if (!desk.tavrin->wait_ready() || !desk.open_entry()) return false;
    note(results, "a stored microphone that is absent", dictate(desk, player, words));
    note(results, "a stored microphone that is absent", dictate(desk, player, words));
    return true;
}

void print(const Results& results) {
    std::printf("%-48s %14s %14s %18s %5s\n", "case", "head lost (ms)", "tail lost (ms)", "correlation (min)",
                "runs");
    for (const auto& [name, entry] : results) {
        if (entry.head_ms.empty()) {
            std::printf("%-48s not measured in %d run(s)\n", name.c_str(), entry.failed);
            continue;
        }
        std::printf("%-48s %14.2f %14.2f %18.3f %5zu\n", name.c_str(),
                    *std::max_element(entry.head_ms.begin(), entry.head_ms.end()),
                    *std::max_element(entry.tail_ms.begin(), entry.tail_ms.end()),
                    *std::min_element(entry.correlation.begin(), entry.correlation.end()), entry.head_ms.size());
    }
}

}  // namespace
}  // namespace tavrin::e2e

int main() {
    using namespace tavrin::e2e;
    const auto asked = start_bench_desktop();
    if (!asked) return 1;
    const int rounds = *asked;

    const auto wav = shared_desktop().root() / "fidelity-words.wav";
    {
        Desk renderer;
        if (const std::string problem = renderer.problem(); !problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        // Kept outside the desk's home, which goes with it.
        std::filesystem::copy_file(renderer.speech.render("move the meeting to thursday at ten"), wav,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    auto words = tavrin::test::read_wav(wav);
    if (!words) {
        std::fprintf(stderr, "%s\n", words.error().c_str());
        return 1;
    }
    Results results;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        if (!round(results, words.value())) {
            ++failed;
            std::fprintf(stderr, "round %d did not finish\n", i + 1);
        }
    }
    print(results);
    stop_shared_desktop();
    return failed == rounds ? 1 : 0;
}
