// What the user waits for at the end of a voice action, and what the stream reading costs:
// from the fake orchestrator's last event on the wire to "action-complete" heard by the toast
// page, the line splitter with the event reader over a 10 MB stream in small chunks, and the
// memory and log a 100 MB stream costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "bench/allocation_meter.hpp"
#include "framework/log.hpp"
#include "services/action_state.hpp"
#include "services/http_client.hpp"
#include "services/orchestrator/client.hpp"
#include "services/orchestrator/line_splitter.hpp"
#include "services/orchestrator/records.hpp"
#include "support/dictation_app.hpp"
#include "support/fake_orchestrator.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin::services::ActionPhase;
using tavrin::services::ActionStateManager;
using tavrin::services::HttpClient;
using tavrin::services::orchestrator::OrchestratorClient;
using tavrin::services::orchestrator::OrchestratorConfig;
using tavrin::test_support::DictationApp;
using tavrin::test_support::FakeOrchestrator;
using tavrin::test_support::OrchestratorReply;
using tavrin::test_support::sse_event;

// Manual timing: each iteration reports the seconds from the fake orchestrator's last sent event
// to the moment the toast page saw "action-complete".
void BM_LastEventToActionCompleteHeard(benchmark::State& state) {
    DictationApp app;
    FakeOrchestrator orchestrator;
    auto http = HttpClient::build(HttpClient::shared_client_options()).value();
    const OrchestratorClient client(http, orchestrator.base_url());
    auto config =
        OrchestratorConfig::create("tok", "user-1", "acme.tavrin.test", std::nullopt).value();
    auto& manager = *app.handle().try_state<ActionStateManager>();
    auto page = app.backend().page("toast");

    for (auto _ : state) {
        // Clearing the page's events and resetting the manager first keeps an earlier iteration's
        // "action-complete" from being counted. Putting the manager into processing gives every
        // action the same starting phase.
        page->clear_events();
        manager.reset();
        manager.transition(ActionPhase::processing(), app.handle());
        orchestrator.script({OrchestratorReply::events(
            {sse_event("response.output_text.delta", R"("delta":"Done it")"), sse_event("response.completed")})});
        // The action runs on its own thread while this one waits for the page; its result is not
        // checked.
        std::thread action([&] { (void)client.stream_action("add milk", config, app.handle(), manager); });
        const bool heard = page->wait_for_event("action-complete", 10s);
        // Taken before the join, so thread teardown stays out of the measured time.
        const auto heard_at = std::chrono::steady_clock::now();
        action.join();
        if (!heard) {
            state.SkipWithError("action-complete never arrived");
            return;
        }
        // Needs UseManualTime on the registration; the wall time of the whole iteration is
        // ignored.
        state.SetIterationTime(std::chrono::duration<double>(heard_at - orchestrator.last_sent_at()).count());
    }
}
BENCHMARK(BM_LastEventToActionCompleteHeard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Builds a stream of just over 10,000,000 bytes from one repeated "data: …\n\n" event. It feeds
// the stream in chunk_size slices of 16 or 256 bytes, and the last slice is clipped by substr.
void BM_SplitAndReadTenMegabytesInSmallChunks(benchmark::State& state) {
    const std::size_t chunk_size = static_cast<std::size_t>(state.range(0));
    const std::string line =
        "data: " + sse_event("response.output_text.delta", R"("delta":"some words of the reply")") + "\n\n";
    std::string stream;
    while (stream.size() < 10'000'000) stream += line;

    for (auto _ : state) {
        // A new splitter each iteration, so no partial line carries over between runs.
        tavrin::services::orchestrator::LineSplitter splitter(tavrin::services::kMaxReplyBodyBytes);
        std::size_t events = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
            splitter.feed(std::string_view(stream).substr(at, chunk_size), [&](std::string_view text) {
                // substr(6) drops the six-character "data: " prefix. Lines of six characters or
                // fewer carry nothing after it and are skipped before reading.
                if (text.size() > 6 && tavrin::services::orchestrator::read_sse_event(text.substr(6))) ++events;
            });
        }
        benchmark::DoNotOptimize(events);
    }
    // For example, 3 iterations over a 10,000,020-byte stream report 30,000,060 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitAndReadTenMegabytesInSmallChunks)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// Splits the same stream as the benchmark above but only counts lines, so the gap between the two
// is the cost of read_sse_event.
void BM_SplitOnlyTenMegabytesInSmallChunks(benchmark::State& state) {
    const std::size_t chunk_size = static_cast<std::size_t>(state.range(0));
    const std::string line =
        "data: " + sse_event("response.output_text.delta", R"("delta":"some words of the reply")") + "\n\n";
    std::string stream;
    while (stream.size() < 10'000'000) stream += line;

    for (auto _ : state) {
        tavrin::services::orchestrator::LineSplitter splitter(tavrin::services::kMaxReplyBodyBytes);
        std::size_t lines = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
            splitter.feed(std::string_view(stream).substr(at, chunk_size), [&](std::string_view) { ++lines; });
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitOnlyTenMegabytesInSmallChunks)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// A service that streams 100 text deltas of 1 MiB each: what the action holds at most while it
// reads them (operator new, beyond what was live before) and what it writes to the log file
// (records at info and above).
void BM_HundredMegabyteStreamPeakMemoryAndLogBytes(benchmark::State& state) {
    DictationApp app;
    FakeOrchestrator orchestrator;
    auto http = HttpClient::build(HttpClient::shared_client_options()).value();
    const OrchestratorClient client(http, orchestrator.base_url());
    auto config =
        OrchestratorConfig::create("tok", "user-1", "acme.tavrin.test", std::nullopt).value();
    auto& manager = *app.handle().try_state<ActionStateManager>();
    const std::string megabyte_delta =
        "data: " + sse_event("response.output_text.delta", R"("delta":")" + std::string(1 << 20, 'x') + "\"") + "\n\n";
    auto log = std::make_shared<fw::log::MemorySink>(fw::log::Level::Info);
    const auto previous_sink = fw::log::sink();
    // The sink stays installed for the whole benchmark and is restored after the loop.
    fw::log::set_sink(log);

    std::int64_t peak = 0;
    std::size_t log_bytes = 0;
    std::size_t message_bytes = 0;
    for (auto _ : state) {
        manager.reset();
        // Cleared each iteration, so log_bytes covers only the latest stream.
        log->clear();
        orchestrator.script({OrchestratorReply::repeated(megabyte_delta, 100)
                                 .then({{"data: " + sse_event("response.completed") + "\n\n"}})});
        // The baseline is taken after the reply is scripted, so whatever the script allocated
        // already counts as live.
        const auto before = tavrin::bench::live_bytes();
        tavrin::bench::reset_peak();
        const auto outcome = client.stream_action("add milk", config, app.handle(), manager);
        // The peak is the largest over iterations; with Iterations(1) it is that single run.
        peak = std::max(peak, tavrin::bench::peak_bytes() - before);
        if (!outcome.ok()) {
            state.SkipWithError("the stream failed");
            break;
        }
        // The size of what stream_action returned for the whole stream.
        message_bytes = outcome.value().size();
        log_bytes = 0;
        for (const auto& record : log->records()) log_bytes += record.message.size() + 1;
    }
    fw::log::set_sink(previous_sink);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
    state.counters["message_bytes"] = static_cast<double>(message_bytes);
}
BENCHMARK(BM_HundredMegabyteStreamPeakMemoryAndLogBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
