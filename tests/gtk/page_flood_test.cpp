// A page in the main window that calls in a loop for ten seconds, in WebKitGTK with the program's
// command table, access check and notification plug-in: the task threads stay at the runtime's
// limit, the desktop gets a few notifications a second, another window's calls are answered as
// usual and the log stays small.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app_context.hpp"
#include "capability_table.hpp"
#include "commands/mod.hpp"
#include "commands/notification.hpp"
#include "content_security_policy.hpp"
#include "fake_notification_server.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugins.hpp"
#include "page_test_harness.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_test_env.hpp"

namespace {

using namespace std::chrono_literals;
using fw::Json;

constexpr auto kFloodTime = 10s;

// Batches of five hundred calls at once, each batch waited for, the two kinds taking turns.
constexpr const char* kFlood = R"JS((async () => {
  const bridge = window.__TAVRIN__;
  const seen = { answered: 0, refused: 0, dropped: 0, other: [] };
  const end = Date.now() + MILLISECONDS;
  while (Date.now() < end) {
    const batch = [];
    for (let i = 0; i < 500; i++) {
      const call = i % 2 ? bridge.invoke("show_notification", { title: "flood", body: "" })
                         : bridge.invoke("get_current_recording_state");
      batch.push(call.then(() => seen.answered++, (e) => {
        // Refused when more wait than the window's share allows.
        if (String(e).endsWith("too many calls from this window are waiting")) seen.refused++;
        else if (e === DROPPED) seen.dropped++;
        else if (seen.other.length < 5) seen.other.push(String(e));
      }));
    }
    await Promise.all(batch);
  }
  bridge.invoke("report", Object.assign({ step: "flood" }, seen));
})();
void 0;)JS";

// One call after another from another window, timing the slowest.
constexpr const char* kOtherWindow = R"JS((async () => {
  const bridge = window.__TAVRIN__;
  let answered = 0, slowest = 0;
  const end = Date.now() + MILLISECONDS;
  while (Date.now() < end) {
    const began = performance.now();
    await bridge.invoke("get_current_recording_state");
    slowest = Math.max(slowest, performance.now() - began);
    answered++;
  }
  bridge.invoke("report", { step: "other", answered, slowest });
})();
void 0;)JS";

std::string with_values(std::string script) {
    const auto replace = [&](const std::string& mark, const std::string& value) {
        if (const auto at = script.find(mark); at != std::string::npos) script.replace(at, mark.size(), value);
    };
    replace("MILLISECONDS", std::to_string(std::chrono::milliseconds(kFloodTime).count()));
    replace("DROPPED", Json(tavrin::commands::kNotificationDroppedError).dump());
    return script;
}

// Threads of this process named `name` as Linux keeps it (15 bytes): a task names its thread.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name.substr(0, 15)) ++count;
    }
    return count;
}

std::size_t process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

fw::WindowOptions local_window(const std::string& label, const std::string& page) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::WebviewUrl::app(page);
    options.title = label;
    options.width = 300;
    options.height = 200;
    options.visible = false;
    return options;
}

TEST(PageFloodTest, TenSecondsOfCallsStayWithinTheRuntimesThreadsAndOthersAreAnswered) {
    ASSERT_TRUE(fw::gtk::display_available()) << "these tests need an X display (DISPLAY)";
    fw::gtk::testing::FakeNotificationServer notifications;
    tavrin::test::CapturedLog log;
    tavrin::test::Reports reports;
    tavrin::test::TempDir data("tavrin-flood");

    fw::AppContext context = tavrin::build_app_context();
    // A local page in "main" holds the web application's grants, show_notification among them.
    context.windows.push_back(local_window("main", "pill.html"));
    fw::AppBuilder builder(fw::gtk::make_backend());
    builder.store_directory(data.path())
        .content_security_policy(tavrin::content_security_policy())
        .plugin(fw::plugins::notification())
        .access_check([](const fw::Invoke& call) {
            return call.command == "report" || tavrin::capability_table().allows(call);
        })
        .invoke_handler([&reports](fw::AppHandle& app, fw::Invoke& call) {
            return tavrin::test::take_report(reports, call) || tavrin::commands::invoke_handler(app, call);
        });

    std::size_t most_task_threads = 0;
    std::size_t threads_before = 0;
    std::size_t most_threads = 0;
    std::size_t most_flood_threads = 0;
    std::size_t records_before = 0;
    std::size_t thread_limit = 0;
    tavrin::test::run_with_driver(builder, std::move(context), {}, [&](fw::AppHandle& app) {
        thread_limit = app.runtime().limits().threads;
        auto main = app.get_window("main");
        auto dashboard = app.get_window("dashboard");
        ASSERT_TRUE(main && dashboard);
        // Both pages have their bridge before the flood begins, so what rises is the flood's.
        for (auto* window : {&*main, &*dashboard}) {
            const std::string step = "ready-" + window->label();
            ASSERT_TRUE(tavrin::test::eventually(
                [&] {
                    (void)window->eval("window.__TAVRIN__.invoke('report', { step: '" + step + "' }); void 0;");
                    return reports.wait([&](const Json& r) { return r.value("step", "") == step; }, 200ms)
                        .has_value();
                },
                60s))
                << window->label() << " never got its bridge";
        }
        threads_before = process_threads();
        records_before = log.records().size();
        ASSERT_TRUE(main->eval(with_values(kFlood)));
        ASSERT_TRUE(dashboard->eval(with_values(kOtherWindow)));
        const auto until = std::chrono::steady_clock::now() + kFloodTime + 30s;
        const auto reported = [&] {
            return reports.count([](const Json& r) {
                       const std::string step = r.value("step", "");
                       return step == "flood" || step == "other";
                   }) == 2;
        };
        while (std::chrono::steady_clock::now() < until && !reported()) {
            most_task_threads = std::max(most_task_threads, app.runtime().task_threads());
            most_threads = std::max(most_threads, process_threads());
            most_flood_threads = std::max(most_flood_threads, threads_named("show_notification"));
            std::this_thread::sleep_for(20ms);
        }
    });

    const auto flood = reports.wait([](const Json& r) { return r.value("step", "") == "flood"; }, 1s);
    const auto other = reports.wait([](const Json& r) { return r.value("step", "") == "other"; }, 1s);
    ASSERT_TRUE(flood) << "the flooding page never reported";
    ASSERT_TRUE(other) << "the other window never reported";
    EXPECT_EQ(flood->at("other"), Json::array()) << "answers other than the flood's own";
    EXPECT_GT(flood->at("answered").get<int>(), 1000);
    EXPECT_GT(flood->at("dropped").get<int>(), 0);
    EXPECT_GT(other->at("answered").get<int>(), 50);
    const auto flood_lines = log.messages("fw", fw::log::Level::Warn).size() +
                             log.messages(tavrin::commands::kNotificationTarget, fw::log::Level::Warn).size();
    std::cout << "flood: " << flood->dump() << "\nother window: " << other->dump() << "\nprocess threads before "
              << threads_before << ", at most " << most_threads << "; task threads at most " << most_task_threads
              << ", of them the flood's " << most_flood_threads << "; notifications shown "
              << notifications.seen().size() << "; log lines " << log.records().size() - records_before
              << ", the flood's " << flood_lines << std::endl;

    // Eight run at once; a task that waits (the dashboard's device list on the sound server)
    // holds a thread besides, within the pool's bound.
    EXPECT_LE(most_task_threads, thread_limit) << "the flood started threads beyond the runtime's";
    // A few a second over the ten seconds, the burst allowance included.
    EXPECT_LE(notifications.seen().size(), static_cast<std::size_t>(tavrin::commands::kPageNotificationsPerSecond * 14));
    EXPECT_GE(notifications.seen().size(), 10u);
    // One line a second at most for the refused calls, and one for the dropped notifications.
    EXPECT_LE(flood_lines, 2 * 14u) << "the log grew with the flood";
}

}  // namespace
