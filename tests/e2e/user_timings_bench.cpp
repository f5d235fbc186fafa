// What a user feels, measured through the real program on the private desktop: a first start
// to the onboarding's text drawn; program start to tray item, to the main window and to each page loaded, and the program's own start-up
// timeline (each stage from its load, with the CPU time used by then); memory of every process
// (RSS, PSS, USS, anonymous, and in the listing where its unique memory lies) 10 s after start,
// after 2 dictations, and what opening the dashboard adds (what a day of dictations adds is
// memory_growth_bench's); hotkey press to pill and
// to the capture stream at the sound server, stop press to upload for 3 s and 10 s of speech,
// and the service's reply to the text in another application's entry. Each figure is printed
// as min/median/max over the rounds (TAVRIN_E2E_BENCH_ROUNDS, 5 by default; 1 for a short check).
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/desk.hpp"
#include "e2e/page_loads.hpp"
#include "e2e/process_memory.hpp"
#include "e2e/window_watch.hpp"
#include "support/eventually.hpp"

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

// Every process of the program and their sum, as figures named after `stage`; the processes
// are also listed, for the reader who wants to know which is which.
ProcessMemory record_memory(Figures& figures, pid_t root, const std::string& stage) {
    const auto processes = memory_of_tree(root);
    const auto labels = process_labels(processes);
    std::fprintf(stderr, "memory %s:\n", stage.c_str());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& process = processes[i];
        std::string kinds;
        for (const auto& [kind, mb] : unique_memory_by_kind(process.pid)) kinds += fmt::format(" {} {:.1f}", kind, mb);
        std::fprintf(stderr, "  %-16s pid %-7d RSS %7.1f  PSS %7.1f  USS %7.1f  anonymous %7.1f MB (unique:%s)\n",
                     labels[i].c_str(), process.pid, process.rss_mb, process.pss_mb, process.uss_mb,
                     process.anonymous_mb, kinds.c_str());
        figures.add(stage + ": " + labels[i] + " PSS (MB)", process.pss_mb);
        figures.add(stage + ": " + labels[i] + " USS (MB)", process.uss_mb);
        figures.add(stage + ": " + labels[i] + " anonymous (MB)", process.anonymous_mb);
    }
    const ProcessMemory total = total_of(processes);
    figures.add(stage + ": all processes RSS (MB)", total.rss_mb);
    figures.add(stage + ": all processes PSS (MB)", total.pss_mb);
    figures.add(stage + ": all processes USS (MB)", total.uss_mb);
    figures.add(stage + ": all processes anonymous (MB)", total.anonymous_mb);
    figures.add(stage + ": processes", static_cast<double>(processes.size()));
    return total;
}

// Memory settles a few seconds after use (the engines collect their garbage on timers).
constexpr auto kSettle = 10s;

constexpr const char* kPillTitle = "Recording";
constexpr const char* kToastTitle = "Feedback";
constexpr const char* kMainTitle = "Tavrin";
constexpr const char* kOnboardingTitle = "Tavrin Setup";

// A first start (nobody signed in): launch to the onboarding's text read back from the X server.
void first_start(Figures& figures) {
    Desk desk;
    const auto started = Clock::now();
    // No settings at all, as the first start of a new user.
    desk.tavrin = std::make_unique<TavrinProcess>(build_facts().tavrin_binary, desk.home, desk.desktop.environment());
    const bool drawn = test::eventually(
        [&] {
            auto window = desk.x.find_window(kOnboardingTitle);
            auto census = window ? desk.x.census(*window) : std::nullopt;
            return census && text_page_drawn(*census);
        },
        60s, 50ms);
    if (drawn) {
        figures.add("first start -> onboarding text drawn (ms)", ms_between(started, Clock::now()));
    } else {
        figures.missing("first start -> onboarding text drawn (ms)");
    }
}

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
        if (!test::eventually([&] { return watch.shown_after(kPillTitle, pressed).has_value(); }, 10s,
                              kAskOthersEvery)) {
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
    if (!test::eventually([&] { return desk.entry->text().ends_with(expected); }, 30s, kAskOthersEvery)) return false;
    figures.add("reply -> text in the entry (ms)", ms_between(replied, *desk.entry->changed_at()));
    return app.wait_log(kBackAtIdle, from);
}

// The program's own start-up timeline, from its load on: where the time before the tray item
// goes. The bench's own start figures add the time to start the process and load its libraries.
void record_startup_timeline(Figures& figures, const std::string& log) {
    constexpr std::string_view kPrefix = "start-up: ";
    const auto at = log.find(kPrefix);
    if (at == std::string::npos) {
        figures.missing("start-up timeline in the log");
        return;
    }
    const auto from = at + kPrefix.size();
    const std::string line = log.substr(from, log.find('\n', from) - from);
    // "stage 12.3 ms (CPU 8.1 ms), ...": wall-clock time since the program was loaded, and the
    // CPU time the process had used by then.
    std::size_t begin = 0;
    while (begin < line.size()) {
        auto end = line.find("), ", begin);
        if (end == std::string::npos) end = line.size();
        const std::string item = line.substr(begin, end - begin);
        begin = end + 3;
        const auto cpu = item.find(" ms (CPU ");
        const auto space = cpu == std::string::npos ? std::string::npos : item.rfind(' ', cpu - 1);
        if (space == std::string::npos) continue;
        const std::string stage = item.substr(0, space);
        figures.add("program load -> " + stage + " (ms)", std::atof(item.substr(space + 1, cpu - space - 1).c_str()));
        figures.add("program load -> " + stage + ", CPU used (ms)",
                    std::atof(item.substr(cpu + std::char_traits<char>::length(" ms (CPU ")).c_str()));
    }
}

// The windows whose pages may load without being shown; a page that loads later is timed from
// the show that asked for it.
constexpr std::array<const char*, 5> kWindowLabels = {"main", "pill", "toast", "dashboard", "onboarding"};

bool round(Figures& figures, const std::filesystem::path& three_seconds, const std::filesystem::path& ten_seconds) {
    Desk desk;
    const auto started = Clock::now();
    desk.start_tavrin();
    auto& app = *desk.tavrin;
    auto pages = std::make_unique<PageLoads>(app);

    // The main window is the first thing on screen (the pill and the toast are made on their first show).
    std::optional<Clock::time_point> main_at;
    // Looked at often: the wait itself is the figure.
    test::eventually(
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
    if (!test::eventually([&] { return desk.tray.first_registered_at().has_value(); }, 30s, kAskOthersEvery)) {
        figures.missing("start -> tray item registered (ms)");
    } else {
        figures.add("start -> tray item registered (ms)", ms_between(started, *desk.tray.first_registered_at()));
    }

    std::this_thread::sleep_for(started + 10s - Clock::now());
    record_startup_timeline(figures, desk.tavrin->log());
    for (const char* label : kWindowLabels) {
        if (auto loaded = pages->loaded_at(label))
            figures.add(std::string("start -> page loaded: ") + label + " (ms)", ms_between(started, *loaded));
    }
    pages.reset();
    record_memory(figures, app.pid(), "idle 10 s after start");

    if (!desk.open_entry()) return false;
    {
        pages = std::make_unique<PageLoads>(app);
        WindowWatch watch(desk.desktop.display(), {kPillTitle});
        CaptureStreams streams(desk.desktop.environment());
        // The subscription is in place before the press it times.
        std::this_thread::sleep_for(300ms);
        const auto pressed = Clock::now();
        if (!dictate(desk, watch, streams, three_seconds, "3 s", true, figures) ||
            !dictate(desk, watch, streams, ten_seconds, "10 s", false, figures))
            return false;
        // Pages that load on their first show; on a slow start one may still load before the press.
        for (const char* label : {"pill", "toast"}) {
            if (auto loaded = pages->loaded_at(label); loaded && *loaded >= pressed)
                figures.add(std::string("first press -> page loaded: ") + label + " (ms)",
                            ms_between(pressed, *loaded));
        }
        pages.reset();
    }
    std::this_thread::sleep_for(kSettle);
    record_memory(figures, app.pid(), "after 2 dictations");

    // What the dashboard costs once it has been opened (from the tray, as a user does).
    const ProcessMemory before_dashboard = total_of(memory_of_tree(app.pid()));
    pages = std::make_unique<PageLoads>(app);
    const auto asked = Clock::now();
    if (!desk.tray.click("App Dashboard")) return false;
    // A page that loaded at start does not load again.
    if (pages->wait_loaded("dashboard", 10s)) {
        figures.add("tray click -> page loaded: dashboard (ms)", ms_between(asked, *pages->loaded_at("dashboard")));
    } else {
        figures.missing("tray click -> page loaded: dashboard (ms)");
    }
    pages.reset();
    std::this_thread::sleep_for(kSettle);
    const ProcessMemory with_dashboard = record_memory(figures, app.pid(), "dashboard opened");
    figures.add("dashboard opened: PSS added (MB)", with_dashboard.pss_mb - before_dashboard.pss_mb);
    figures.add("dashboard opened: USS added (MB)", with_dashboard.uss_mb - before_dashboard.uss_mb);
    return true;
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
        first_start(figures);
        if (!round(figures, shared_desktop().root() / "speech-3s.wav", shared_desktop().root() / "speech-10s.wav")) {
            ++failed;
            std::fprintf(stderr, "round %d did not finish\n", i + 1);
        }
    }
    figures.print();
    stop_shared_desktop();
    return failed == rounds ? 1 : 0;
}
