// What the user waits for at the end of a voice action, and what the stream reading costs:
// from the fake orchestrator's last event on the wire to "action-complete" heard by the toast
// page, and the line splitter with the event reader over a 10 MB stream in small chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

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

void BM_LastEventToActionCompleteHeard(benchmark::State& state) {
    DictationApp app;
    FakeOrchestrator orchestrator;
    auto http = HttpClient::build(HttpClient::shared_client_options()).value();
    const OrchestratorClient client(http, orchestrator.base_url());
    auto config =
        std::get<OrchestratorConfig>(OrchestratorConfig::create("tok", "user-1", "acme.tavrin.test", std::nullopt));
    auto& manager = *app.handle().try_state<ActionStateManager>();
    auto page = app.backend().page("toast");

    for (auto _ : state) {
        page->clear_events();
        manager.reset();
        manager.transition(ActionPhase::processing(), app.handle());
        orchestrator.script({OrchestratorReply::events(
            {sse_event("response.output_text.delta", R"("delta":"Done it")"), sse_event("response.completed")})});
        std::thread action([&] { (void)client.stream_action("add milk", config, app.handle(), manager); });
        const bool heard = page->wait_for_event("action-complete", 10s);
        const auto heard_at = std::chrono::steady_clock::now();
        action.join();
        if (!heard) {
            state.SkipWithError("action-complete never arrived");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(heard_at - orchestrator.last_sent_at()).count());
    }
}
BENCHMARK(BM_LastEventToActionCompleteHeard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SplitAndReadTenMegabytesInSmallChunks(benchmark::State& state) {
    const std::size_t chunk_size = static_cast<std::size_t>(state.range(0));
    const std::string line =
        "data: " + sse_event("response.output_text.delta", R"("delta":"some words of the reply")") + "\n\n";
    std::string stream;
    while (stream.size() < 10'000'000) stream += line;

    for (auto _ : state) {
        tavrin::services::orchestrator::LineSplitter splitter(tavrin::services::kMaxReplyBodyBytes);
        std::size_t events = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
            splitter.feed(std::string_view(stream).substr(at, chunk_size), [&](std::string_view text) {
                if (text.size() > 6 && tavrin::services::orchestrator::read_sse_event(text.substr(6))) ++events;
            });
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitAndReadTenMegabytesInSmallChunks)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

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

}  // namespace
