// What a day of dictation costs in memory, through the real program on the private desktop:
// signed in, the pages loaded and drawn, short dictations (3 s of speech) played end to end
// into another application's entry. Memory of every process (PSS, USS and anonymous memory, per
// process and in all) after 0, 20, 100 and 300 dictations (TAVRIN_E2E_BENCH_MEMORY_STAGES, a
// comma-separated list), each read once memory has settled; then what the first 20 added and
// the growth per 100 dictations after them. Figures, not a test.
//
// Anonymous memory is the figure to compare across runs: other programs on the machine that map
// the same libraries (other WebKit programs) lower PSS and USS, never it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/desk.hpp"
#include "e2e/process_memory.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

using test_support::FakeReply;

// The engines collect their garbage on timers; memory is read once they have had their turn.
constexpr auto kSettle = 15s;

std::vector<int> stages_to_measure() {
    std::vector<int> stages;
    const char* asked = std::getenv("TAVRIN_E2E_BENCH_MEMORY_STAGES");
    std::istringstream list(asked && *asked ? asked : "0,20,100,300");
    for (std::string item; std::getline(list, item, ',');) {
        const int count = std::atoi(item.c_str());
        if (count >= 0 && (stages.empty() || count > stages.back())) stages.push_back(count);
    }
    if (stages.empty() || stages.front() != 0) stages.insert(stages.begin(), 0);
    return stages;
}

// A dictation as a user makes it all day: speech, stop, the text pasted, back at rest. Empty
// when it finished, else the step it stopped at (a long run that stops says where).
std::string plain_dictation(Desk& desk, const std::filesystem::path& speech, int number) {
    auto& app = *desk.tavrin;
    const std::string text = "Note " + std::to_string(number) + ".";
    desk.stt.script({FakeReply::json(200, transcript_reply(text))});
    const std::size_t from = app.mark();
    desk.x.tap(kRecordingHotkey);
    if (!app.wait_log("Audio stream started successfully", from)) return "the recording never started";
    if (!desk.speech.play(speech)) return "the speech could not be played into the sound server";
    desk.x.tap(kRecordingHotkey);
    if (!test::eventually([&] { return desk.entry->text().ends_with(text); }, 30s, kAskOthersEvery))
        return "the text never reached the entry";
    return app.wait_log(kBackAtIdle, from) ? "" : "the program never came back to rest";
}

// Every process by its label, and "all" for their sum.
using Snapshot = std::map<std::string, ProcessMemory>;

Snapshot snapshot_of(pid_t root) {
    const auto processes = memory_of_tree(root);
    const auto labels = process_labels(processes);
    Snapshot snapshot;
    for (std::size_t i = 0; i < processes.size(); ++i) snapshot[labels[i]] = processes[i];
    snapshot["all"] = total_of(processes);
    return snapshot;
}

// Each process's figures and where its unique memory lies.
void print_stage(int dictations, const Snapshot& snapshot) {
    std::printf("after %d dictations:\n", dictations);
    for (const auto& [label, memory] : snapshot) {
        std::string kinds;
        if (label != "all") {
            for (const auto& [kind, mb] : unique_memory_by_kind(memory.pid)) kinds += fmt::format(" {} {:.1f}", kind, mb);
        }
        std::printf("  %-16s pid %-7d PSS %7.1f  USS %7.1f  anonymous %7.1f MB%s%s%s\n", label.c_str(), memory.pid,
                    memory.pss_mb, memory.uss_mb, memory.anonymous_mb, kinds.empty() ? "" : " (unique:", kinds.c_str(),
                    kinds.empty() ? "" : ")");
    }
    std::fflush(stdout);
}

// `to` less `from` for each process both hold, scaled by `scale`.
void print_growth(const char* title, const Snapshot& from, const Snapshot& to, double scale) {
    std::printf("%s:\n", title);
    for (const auto& [label, after] : to) {
        auto before = from.find(label);
        if (before == from.end()) {
            std::printf("  %-16s (not running at the start of the span)\n", label.c_str());
            continue;
        }
        const char* restarted = label != "all" && before->second.pid != after.pid ? "  (a new process)" : "";
        std::printf("  %-16s PSS %+7.1f  USS %+7.1f  anonymous %+7.1f MB%s\n", label.c_str(),
                    (after.pss_mb - before->second.pss_mb) * scale, (after.uss_mb - before->second.uss_mb) * scale,
                    (after.anonymous_mb - before->second.anonymous_mb) * scale, restarted);
    }
}

bool run(const std::filesystem::path& speech, const std::vector<int>& stages) {
    Desk desk;
    desk.start_tavrin();
    auto& app = *desk.tavrin;
    if (!app.wait_ready()) return false;
    if (!desk.open_entry()) return false;

    std::map<int, Snapshot> taken;
    int done = 0;
    for (int stage : stages) {
        for (; done < stage; ++done) {
            if (const std::string stopped = plain_dictation(desk, speech, done + 1); !stopped.empty()) {
                std::fprintf(stderr, "dictation %d did not finish: %s\n%s\n", done + 1, stopped.c_str(),
                             app.diagnostics().c_str());
                return false;
            }
        }
        std::this_thread::sleep_for(kSettle);
        taken[stage] = snapshot_of(app.pid());
        print_stage(stage, taken[stage]);
    }

    const int last = stages.back();
    constexpr int kFirst = 20;
    if (taken.contains(kFirst)) print_growth("the first 20 dictations added", taken[0], taken[kFirst], 1.0);
    const int from = taken.contains(kFirst) && last > kFirst ? kFirst : stages.front();
    if (last > from) {
        const std::string title = "growth per 100 dictations from dictation " + std::to_string(from) + " to " +
                                  std::to_string(last);
        print_growth(title.c_str(), taken[from], taken[last], 100.0 / (last - from));
    }
    return true;
}

}  // namespace
}  // namespace tavrin::e2e

int main() {
    using namespace tavrin::e2e;
    if (!start_bench_desktop()) return 1;
    // Kept outside the desk's home, which goes with it.
    const auto speech = shared_desktop().root() / "speech-3s.wav";
    {
        Desk renderer;
        if (const std::string problem = renderer.problem(); !problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            stop_shared_desktop();
            return 1;
        }
        std::filesystem::copy_file(renderer.speech.render("please write this down for me", 3s), speech,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const int status = run(speech, stages_to_measure()) ? 0 : 1;
    stop_shared_desktop();
    return status;
}
