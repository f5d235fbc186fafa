// What a large settings file costs at start: the first open of a "settings" store whose file
// keeps a 10 MB text under a key the program does not know (a newer version's, or the user's
// own). Reported: the time to open it, the most memory operator new held beyond what was live
// before, and what the open store still holds, both per megabyte of the file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/allocation_meter.hpp"
#include "framework/json.hpp"
#include "framework/store.hpp"
#include "support/scoped_test_env.hpp"

namespace {

constexpr std::size_t kTextBytes = 10 * 1024 * 1024;

void BM_SettingsStoreFirstOpen(benchmark::State& state) {
    tavrin::test::TempDir dir("tavrin-settings-bench");
    const std::string file_text =
        fw::Json{{"hotkey", "CommandOrControl+Shift+Space"}, {"notes", std::string(kTextBytes, 'n')}}.dump();
    std::ofstream(dir.path() / "settings.json") << file_text;
    const double file_mb = static_cast<double>(file_text.size()) / (1024.0 * 1024.0);

    double peak_mb = 0;
    double held_mb = 0;
    for (auto _ : state) {
        const auto baseline = tavrin::bench::live_bytes();
        tavrin::bench::reset_peak();
        {
            fw::StoreManager stores(dir.path());
            auto opened = stores.open("settings");
            if (!opened.ok() || !opened.value()->has("notes")) {
                state.SkipWithError("the settings file did not open");
                return;
            }
            held_mb = static_cast<double>(tavrin::bench::live_bytes() - baseline) / (1024.0 * 1024.0);
        }
        peak_mb = static_cast<double>(tavrin::bench::peak_bytes() - baseline) / (1024.0 * 1024.0);
    }
    state.counters["file_mb"] = file_mb;
    state.counters["peak_held_per_file_mb"] = peak_mb / file_mb;
    state.counters["held_after_open_per_file_mb"] = held_mb / file_mb;
}
BENCHMARK(BM_SettingsStoreFirstOpen)->Unit(benchmark::kMillisecond);

}  // namespace
