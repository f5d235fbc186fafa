// What a user feels, measured through the real program on the private desktop: program start
// to tray item and windows, idle memory, hotkey press to pill and to the capture stream at the
// sound server, stop press to upload for 3 s and 10 s of speech, and the service's reply to
// the text in another application's entry. Each figure is printed as min/median/max over the
// rounds (TAVRIN_E2E_BENCH_ROUNDS, 5 by default; 1 for a short check).
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/desk.hpp"
#include "e2e/window_watch.hpp"

namespace tavrin::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::FakeReply;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class Figures {
public:
    void add(const std::string& name, double value) { values_[name].push_back(value); }
    void missing(const std::string& name) { ++missing_[name]; }
    void print() const {
        std::printf("%-44s %10s %10s %10s %6s\n", "figure", "min", "median", "max", "runs");
        for (const auto& [name, values] : values_) {
            auto sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                                    : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
            std::printf("%-44s %10.1f %10.1f %10.1f %6zu\n", name.c_str(), sorted.front(), median, sorted.back(),
                        sorted.size());
        }
        for (const auto& [name, count] : missing_)
            std::printf("%-44s not measured in %d round(s)\n", name.c_str(), count);
    }

private:
    std::map<std::string, std::vector<double>> values_;
    std::map<std::string, int> missing_;
};

// When the sound server announced each new recording stream.
class CaptureStreams {
public:
    explicit CaptureStreams(const Environment& environment)
        : child_({.argv = {"pactl", "subscribe"}, .environment = environment, .pipe_output = true}) {
        reader_ = std::thread([this] {
            for_each_line(child_.output_fd(), [this](const std::string& line) {
                if (line.find("'new' on source-output") != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    opened_.push_back(Clock::now());
                }
            });
        });
    }
    ~CaptureStreams() {
        child_.stop();
        if (reader_.joinable()) reader_.join();
    }
    std::optional<Clock::time_point> first_after(Clock::time_point after) const {
        std::lock_guard lock(mutex_);
        for (auto at : opened_) {
            if (at >= after) return at;
        }
        return std::nullopt;
    }

private:
    Child child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> opened_;
};

struct Memory {
    double rss_mb = 0;
    double pss_mb = 0;
};

// RSS and PSS of the program and every process it started (the web views), summed.
Memory memory_of_tree(pid_t root) {
    Memory total;
    std::vector<pid_t> pids = descendants_of(root);
    pids.push_back(root);
    for (pid_t pid : pids) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string header;
        std::getline(rollup, header);
        std::string key;
        double kb = 0;
        std::string unit;
        while (rollup >> key >> kb >> unit) {
            if (key == "Rss:") total.rss_mb += kb / 1024.0;
            if (key == "Pss:") total.pss_mb += kb / 1024.0;
        }
    }
    return total;
}

constexpr const char* kPillTitle = "Recording";
constexpr const char* kToastTitle = "Feedback";
constexpr const char* kMainTitle = "Tavrin";

// One dictation of `speech` with a held reply; the figures are named after `label`.
bool dictate(Desk& desk, WindowWatch& watch, const CaptureStreams& streams, const std::filesystem::path& speech,
             const std::string& label, bool first_press, Figures& figures) {
    auto& app = *desk.tavrin;
    desk.stt.script({FakeReply::held(200, transcript_reply("Figure " + label + "."))});
    const std::size_t before = desk.stt.request_count();
    const std::size_t from = app.mark();
    const auto pressed = Clock::now();
    desk.x.tap(kRecordingHotkey);
    if (!app.wait_log("Audio stream started successfully", from)) return false;
    if (first_press) {
        if (!wait_until([&] { return watch.shown_after(kPillTitle, pressed).has_value(); }, 10s)) {
            figures.missing("press -> pill mapped (ms)");
        } else {
            figures.add("press -> pill mapped (ms)", ms_between(pressed, *watch.shown_after(kPillTitle, pressed)));
        }
        if (auto opened = streams.first_after(pressed)) {
            figures.add("press -> capture stream at the server (ms)", ms_between(pressed, *opened));
        } else {
            figures.missing("press -> capture stream at the server (ms)");
        }
    }
    if (!desk.speech.play(speech)) return false;
    const auto stopped = Clock::now();
    desk.x.tap(kRecordingHotkey);
    if (!desk.stt.wait_for_requests(before + 1, 60s)) return false;
    const auto request = desk.stt.requests().back();
    figures.add("stop -> upload at the service, " + label + " (ms)", ms_between(stopped, request.headers_at));

    const auto replied = Clock::now();
    desk.stt.release_held();
    // The entry keeps the earlier dictations' text.
    const std::string expected = "Figure " + label + ".";
    if (!wait_until([&] { return desk.entry->text().ends_with(expected); }, 30s)) return false;
    figures.add("reply -> text in the entry (ms)", ms_between(replied, *desk.entry->changed_at()));
    return app.wait_log(kBackAtIdle, from);
}

bool round(Figures& figures, const std::filesystem::path& three_seconds, const std::filesystem::path& ten_seconds) {
    Desk desk;
    const auto started = Clock::now();
    desk.start_tavrin();
    auto& app = *desk.tavrin;

    // The main window is the first thing on screen (the pill and the toast are made on their first show).
    std::optional<Clock::time_point> main_at;
    // Looked at often: the wait itself is the figure.
    wait_until(
        [&] {
            auto window = desk.x.find_window(kMainTitle);
            if (!window || !desk.x.viewable(*window)) return false;
            main_at = Clock::now();
            return true;
        },
        60s, 2ms);
    if (main_at) {
        figures.add("start -> main window on screen (ms)", ms_between(started, *main_at));
    } else {
        figures.missing("start -> main window on screen (ms)");
    }
    if (!app.wait_ready()) return false;
    if (!wait_until([&] { return desk.tray.first_registered_at().has_value(); }, 30s)) {
        figures.missing("start -> tray item registered (ms)");
    } else {
        figures.add("start -> tray item registered (ms)", ms_between(started, *desk.tray.first_registered_at()));
    }

    std::this_thread::sleep_for(10s);
    const Memory idle = memory_of_tree(app.pid());
    figures.add("idle after 10 s: RSS of all processes (MB)", idle.rss_mb);
    figures.add("idle after 10 s: PSS of all processes (MB)", idle.pss_mb);

    if (!desk.open_entry()) return false;
    WindowWatch watch(desk.desktop.display(), {kPillTitle});
    CaptureStreams streams(desk.desktop.environment());
    // The subscription is in place before the press it times.
    std::this_thread::sleep_for(300ms);
    return dictate(desk, watch, streams, three_seconds, "3 s", true, figures) &&
           dictate(desk, watch, streams, ten_seconds, "10 s", false, figures);
}

}  // namespace
}  // namespace tavrin::e2e

int main() {
    using namespace tavrin::e2e;
    const auto asked = start_bench_desktop();
    if (!asked) return 1;
    const int rounds = *asked;

    Figures figures;
    int failed = 0;
    {
        Desk renderer;
        if (const std::string problem = renderer.problem(); !problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        const auto three = renderer.speech.render("please write this down for me", 3s);
        const auto ten = renderer.speech.render("please write this down for me", 10s);
        // Kept outside the desk's home, which goes with it.
        const auto folder = shared_desktop().root();
        std::filesystem::copy_file(three, folder / "speech-3s.wav", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(ten, folder / "speech-10s.wav", std::filesystem::copy_options::overwrite_existing);
    }
    for (int i = 0; i < rounds; ++i) {
        if (!round(figures, shared_desktop().root() / "speech-3s.wav", shared_desktop().root() / "speech-10s.wav")) {
            ++failed;
            std::fprintf(stderr, "round %d did not finish\n", i + 1);
        }
    }
    figures.print();
    stop_shared_desktop();
    return failed == rounds ? 1 : 0;
}
