// A page that calls in a loop, as a broken or hostile web application in the main window may:
// its calls hold no more than their share of the task runtime, so a dictation meanwhile is
// recorded, transcribed and pasted, another window's calls are answered, the desktop gets a few
// notifications a second and the log stays small.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "capability_table.hpp"
#include "commands/audio.hpp"
#include "commands/mod.hpp"
#include "commands/notification.hpp"
#include "framework/plugins.hpp"
#include "support/dictation_app.hpp"
#include "support/log_capture.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test_support::DictationApp;
using test_support::speech_then_silence;

constexpr auto kFloodTime = 3s;
// Calls the page keeps outstanding: far past what its window may have waiting.
constexpr std::size_t kOutstanding = 1000;

struct FloodCounts {
    std::size_t answered = 0;
    std::size_t refused = 0;
    std::size_t notifications_dropped = 0;
    std::size_t most_task_threads = 0;
    std::size_t most_flood_threads = 0;
};

// Threads of this process named after the flood's task (a task names its thread; Linux keeps 15
// bytes of a name).
std::size_t flood_threads() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == std::string("show_notification").substr(0, 15)) ++count;
    }
    return count;
}

class PageCallFloodTest : public ::testing::Test {
protected:
    PageCallFloodTest()
        : app_(std::nullopt, [](fw::AppBuilder& builder) {
              builder.plugin(fw::plugins::notification());
              install_access_check(builder);
              builder.invoke_handler(commands::invoke_handler);
          }) {
        app_.sign_in();
    }

    // Calls show_notification and the flow-state query from "main" as fast as it is answered,
    // with kOutstanding calls out, until `flooding` goes false.
    FloodCounts flood(const std::atomic<bool>& flooding) {
        FloodCounts counts;
        auto page = app_.backend().page("main");
        std::deque<std::future<fw::Result<fw::Json>>> out;
        std::size_t sent = 0;
        const auto take = [&] {
            if (out.front().wait_for(10s) != std::future_status::ready) {
                ADD_FAILURE() << "a call of the flood was never answered";
                out.pop_front();
                return;
            }
            const auto reply = out.front().get();
            out.pop_front();
            if (reply.ok()) {
                ++counts.answered;
            } else if (reply.error() == commands::kNotificationDroppedError) {
                ++counts.notifications_dropped;
            } else if (reply.error().ends_with("refused: too many calls from this window are waiting")) {
                ++counts.refused;
            } else {
                ADD_FAILURE() << "unexpected answer: " << reply.error();
            }
        };
        while (flooding) {
            while (out.size() < kOutstanding) {
                out.push_back(++sent % 2 == 0 ? page->invoke("show_notification", {{"title", "flood"}, {"body", ""}})
                                              : page->invoke("get_current_recording_state"));
            }
            take();
            counts.most_task_threads = std::max(counts.most_task_threads, app_.handle().runtime().task_threads());
            if (sent % 50 == 0) counts.most_flood_threads = std::max(counts.most_flood_threads, flood_threads());
        }
        while (!out.empty()) take();
        return counts;
    }

    CapturedLog log_;
    DictationApp app_;
};

TEST_F(PageCallFloodTest, ADictationPastesAndOtherWindowsAreAnsweredWhileAPageFloods) {
    std::atomic<bool> flooding{true};
    auto flood_counts = std::async(std::launch::async, [&] { return flood(flooding); });
    const auto began = std::chrono::steady_clock::now();

    // A dictation through the real pipeline, its transcript pasted.
    app_.capture().set_script(speech_then_silence(1000ms, 500ms));
    auto handle = app_.handle();
    ASSERT_TRUE(commands::start_recording(handle, false).ok());
    ASSERT_TRUE(app_.capture().wait_streaming());
    ASSERT_TRUE(app_.clock().run_until([&] { return app_.capture().delivered() >= 150; }));
    ASSERT_TRUE(commands::stop_recording(handle).ok());
    ASSERT_TRUE(app_.clock().run_until([&] { return app_.operations("key v down") == 1; }, 20s));
    EXPECT_EQ(app_.backend().clipboard_text(), "hello world");

    // Another window's calls are answered one after another meanwhile.
    std::size_t other_answered = 0;
    while (std::chrono::steady_clock::now() - began < kFloodTime) {
        auto reply = app_.backend().page("dashboard")->invoke("get_current_recording_state");
        ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << "the dashboard's call waited behind the flood";
        EXPECT_TRUE(reply.get().ok());
        ++other_answered;
    }
    flooding = false;
    const FloodCounts counts = flood_counts.get();
    // The paste's last keys and the delayed resets run out on virtual time.
    ASSERT_TRUE(app_.clock().run_until([&] { return app_.handle().runtime().running_tasks() == 0; }));
    EXPECT_EQ(app_.flow(), RecordingState::Idle);

    EXPECT_GT(other_answered, 10u);
    EXPECT_GT(counts.answered, 100u);
    // Whether the flood ever outran its share depends on how fast the calls are answered here;
    // what the share refuses is the share's own case (HeadlessApp.APagesCallsBeyondItsShare...), this one prints it.
    const auto& limits = app_.handle().runtime().limits();
    // Eight run at once; the dictation's tasks that wait (its delayed resets, the transcription)
    // hold a thread each besides, within the pool's bound, which a thread per call would pass.
    EXPECT_LE(counts.most_task_threads, limits.threads) << "the flood started threads of its own";
    std::cout << "task threads at most " << counts.most_task_threads << ", named after the flood's command "
              << counts.most_flood_threads << "; calls answered " << counts.answered << ", refused " << counts.refused
              << ", notifications dropped " << counts.notifications_dropped << std::endl;
    // Virtual time moved only as far as the dictation needed: a few notifications a second of it.
    EXPECT_LE(app_.backend().notifications_shown().size(), 3u * 10);
    EXPECT_GT(counts.notifications_dropped, 0u);
    // One line a second for the refused calls and one for the dropped notifications, at most.
    const auto elapsed_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LE(log_.messages("fw", fw::log::Level::Warn).size(), static_cast<std::size_t>(elapsed_seconds + 2));
    EXPECT_LE(log_.messages(commands::kNotificationTarget, fw::log::Level::Warn).size(), 30u);
    EXPECT_LT(log_.records().size(), (counts.answered + counts.refused) / 20)
        << "the log grew with the flood's calls";
}

}  // namespace
}  // namespace tavrin
