// What a 64 MB message posted to the command bridge costs the program: a frame without the
// bridge's token posts it straight to the handler of a real web view, and the window refuses
// it unread. Reported: how far the resident memory rose, the most operator new held beyond what
// was live before, and the bytes logged.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench/allocation_meter.hpp"
#include "framework/backend.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/log.hpp"
#include "support/resident_memory.hpp"

namespace {

using namespace std::chrono_literals;

// The top page waits for the frame's "posted" window message and only then invokes "report", which
// PageHost turns into the flag the driver thread waits on. The frame is sandboxed with scripts
// allowed and nothing else.
constexpr const char* kTopPage = R"(<!doctype html><meta charset="utf-8"><script>
window.addEventListener("message", (event) => {
  if (event.data === "posted") window.__TAVRIN__.invoke("report", {});
});
</script><iframe sandbox="allow-scripts" src="frame.html"></iframe>)";

// Builds a 64 MiB string (64 × 1024 × 1024 'x') and posts it directly to the webkit handler with a
// token other than the bridge's. Half a second later it tells the parent page, so the report comes
// after the window has had time to handle the post.
constexpr const char* kFramePage = R"(<!doctype html><meta charset="utf-8"><script>
const text = "x".repeat(64 * 1024 * 1024);
window.webkit.messageHandlers.tavrin.postMessage(
  JSON.stringify({ token: "guess", kind: "invoke", id: 1, cmd: "huge", args: { text } }));
setTimeout(() => window.parent.postMessage("posted", "*"), 500);
</script>)";

// Serves the two pages as app assets and turns the page's "report" invoke into a flag that another
// thread can wait on under the mutex.
class PageHost final : public fw::BackendHost {
public:
    // Every invoke, known or not, is resolved with null so the page's call settles.
    void page_invoke(fw::Invoke call) override {
        if (call.command == "report") {
            std::lock_guard lock(mutex_);
            reported_ = true;
            changed_.notify_all();
        }
        call.resolver.resolve(nullptr);
    }
    void window_event(const std::string&, fw::WindowEvent&) override {}
    void window_destroyed(const std::string&) override {}
    void shortcut_event(const fw::Shortcut&, fw::ShortcutState) override {}
    void tray_menu_event(const std::string&, const std::string&) override {}
    void tray_icon_event(const std::string&, const fw::TrayEvent&) override {}
    fw::PageNames page_names() const override { return {"tavrin", "__TAVRIN__", "tavrin"}; }
    // Only index.html and frame.html exist; any other path gets no asset.
    std::optional<fw::Asset> asset(const std::string& path) override {
        if (path == "index.html") return fw::Asset{"text/html", kTopPage};
        if (path == "frame.html") return fw::Asset{"text/html", kFramePage};
        return std::nullopt;
    }
    // True once a report has been recorded within the time, false on timeout. The predicate also
    // covers a report that arrived before the wait began.
    bool wait_report(std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return reported_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reported_ = false;
};

// Runs one iteration. Without a display the body is skipped, and every counter stays at zero.
void BM_SixtyFourMegabytePageMessagePeakMemoryAndLogBytes(benchmark::State& state) {
    const bool display = fw::gtk::display_available();
    double rise_mib = 0;
    double new_peak_mib = 0;
    std::size_t log_bytes = 0;
    for (auto _ : state) {
        if (!display) continue;
        PageHost host;
        auto backend = fw::gtk::make_backend();
        backend->attach(&host);
        // The memory sink at Info replaces the process's sink for this run and is swapped back
        // once the loop has ended.
        auto log = std::make_shared<fw::log::MemorySink>(fw::log::Level::Info);
        const auto previous_sink = fw::log::sink();
        fw::log::set_sink(log);
        // Both baselines are taken before the window exists, so the rise covers loading the pages
        // and the 64 MiB post.
        tavrin::test_support::ResidentRise resident;
        const auto before = tavrin::bench::live_bytes();
        tavrin::bench::reset_peak();
        bool reported = false;
        std::thread driver;
        (void)backend->run_loop([&] {
            fw::WindowOptions options;
            options.label = "dashboard";
            options.url = fw::WebviewUrl::app("index.html");
            options.width = 400;
            options.height = 300;
            (void)backend->create_window(options);
            driver = std::thread([&] {
                reported = host.wait_report(60s);
                backend->quit(0);
            });
        });
        // The driver captures this iteration's locals by reference, so it is joined before they go
        // out of scope.
        if (driver.joinable()) driver.join();
        new_peak_mib = static_cast<double>(tavrin::bench::peak_bytes() - before) / (1 << 20);
        rise_mib = static_cast<double>(resident.rise_bytes()) / (1 << 20);
        fw::log::set_sink(previous_sink);
        // Each record counts its message plus one byte, as a line ending would.
        for (const auto& record : log->records()) log_bytes += record.message.size() + 1;
        // Detached before host is destroyed at the end of the iteration.
        backend->attach(nullptr);
        if (!reported) {
            state.SkipWithError("the page never reported");
            break;
        }
    }
    state.counters["rss_rise_MiB"] = rise_mib;
    state.counters["new_peak_MiB"] = new_peak_mib;
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
}
BENCHMARK(BM_SixtyFourMegabytePageMessagePeakMemoryAndLogBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
