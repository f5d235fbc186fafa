// The program's pages as a user sees them: the real program started as a desktop starts it (on a
// display with GLX, no WebKit variable in its environment), its windows read back from the X
// server. A page that is not drawn leaves its window one flat colour.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/desk.hpp"
#include "e2e/page_loads.hpp"
#include "e2e/process_memory.hpp"
#include "support/eventually.hpp"
#include "support/required_service.hpp"

namespace tavrin::e2e {
namespace {

using test_support::FakeReply;

constexpr const char* kOnboardingTitle = "Tavrin Setup";
constexpr const char* kPillTitle = "Recording";
constexpr const char* kToastTitle = "Feedback";
// The windows that show the embedded pages, which share one web process.
const std::vector<std::string> kLocalWindows = {"dashboard", "onboarding", "pill", "toast"};

// The pill: its white level bars on the black body.
bool pill_drawn(const PixelCensus& census) { return census.light > 20 && census.dark > 100; }
// The toast: its black bar with white text.
bool toast_drawn(const PixelCensus& census) { return census.dark > 100 && census.light > 20; }

class PagesDrawnE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string problem = desk_.problem(); !problem.empty()) TAVRIN_SKIP_WITHOUT_SERVICE(problem);
        // As a desktop starts it: WebKit's own variables are not in the environment.
        for (const auto& [name, value] : desk_.desktop.environment())
            ASSERT_FALSE(name.starts_with("WEBKIT_")) << name << " is set for the program";
    }

    TavrinProcess& app() { return *desk_.tavrin; }
    std::string diagnostics() { return app().diagnostics() + "\n--- windows ---\n" + titles(); }
    std::string titles() {
        std::string listed;
        for (const auto& title : desk_.x.window_titles()) listed += title + "\n";
        return listed;
    }
    std::optional<PixelCensus> census_of(const char* title) {
        auto window = desk_.x.find_window(title);
        return window ? desk_.x.census(*window) : std::nullopt;
    }
    // Waits until the window with `title` is on screen and `drawn` says its pixels show the page.
    bool wait_drawn(const char* title, bool (*drawn)(const PixelCensus&), std::chrono::milliseconds timeout,
                    std::optional<PixelCensus>& seen) {
        return test::eventually(
            [&] {
                seen = census_of(title);
                return seen && drawn(*seen);
            },
            timeout, 50ms);
    }
    static std::string described(const std::optional<PixelCensus>& seen) {
        if (!seen) return "the window was never on screen";
        return "last seen: " + std::to_string(seen->total) + " pixels, " + std::to_string(seen->light) + " light, " +
               std::to_string(seen->dark) + " dark";
    }
    // The web process of the embedded pages: the first one the program started (their windows
    // are made before the main window's).
    std::optional<pid_t> local_web_process() {
        for (const auto& process : memory_of_tree(app().pid())) {
            if (process.name.starts_with("WebKitWebProces")) return process.pid;
        }
        return std::nullopt;
    }
    void start_recording() {
        const std::size_t from = app().mark();
        desk_.x.tap(kRecordingHotkey);
        ASSERT_TRUE(app().wait_log(kRecording, from)) << diagnostics();
        ASSERT_TRUE(app().wait_log("Audio stream started successfully", from)) << diagnostics();
    }

    Desk desk_;
};

TEST_F(PagesDrawnE2E, AFirstStartShowsTheOnboardingText) {
    // A first start: no settings at all, nobody signed in. How long the text takes is the bench's
    // figure; the deadline here only keeps a hung start from holding the suite.
    const auto started = std::chrono::steady_clock::now();
    desk_.tavrin =
        std::make_unique<TavrinProcess>(build_facts().tavrin_binary, desk_.home, desk_.desktop.environment());
    std::optional<PixelCensus> seen;
    const bool drawn = wait_drawn(kOnboardingTitle, text_page_drawn, 60s, seen);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ figure   ] launch to onboarding text drawn: " << took.count() << " ms\n";
    EXPECT_TRUE(drawn) << "the onboarding window shows no page: " << described(seen) << "\n" << diagnostics();
    EXPECT_EQ(app().count_log("its web process ended"), 0u) << diagnostics();
    EXPECT_TRUE(app().child().running()) << diagnostics();
}

TEST_F(PagesDrawnE2E, ASignedInStartDrawsThePillWhileRecording) {
    desk_.start_tavrin();
    ASSERT_TRUE(app().wait_ready()) << diagnostics();
    ASSERT_TRUE(desk_.open_entry()) << "the entry window never had the focus";
    start_recording();
    std::optional<PixelCensus> seen;
    EXPECT_TRUE(wait_drawn(kPillTitle, pill_drawn, 20s, seen))
        << "the pill shows no page while recording: " << described(seen) << "\n"
        << diagnostics();
    desk_.x.tap({"Escape"});
    desk_.x.tap({"Escape"});
    EXPECT_EQ(app().count_log("its web process ended"), 0u) << diagnostics();
}

TEST_F(PagesDrawnE2E, EveryPageIsLoadedAgainAfterTheirWebProcessIsKilled) {
    // Signed in, onboarding not yet done: the onboarding window is on screen, and dictation works.
    desk_.stt.script(
        {FakeReply::json(500, R"({"error":"overloaded"})"), FakeReply::json(500, R"({"error":"overloaded"})")});
    desk_.home.sign_in();
    desk_.tavrin =
        std::make_unique<TavrinProcess>(build_facts().tavrin_binary, desk_.home, desk_.desktop.environment());
    {
        PageLoads first(app());
        ASSERT_TRUE(app().wait_ready()) << diagnostics();
        for (const auto& label : kLocalWindows)
            ASSERT_TRUE(first.wait_loaded(label, 60s)) << label << " never loaded\n" << diagnostics();
    }
    const auto victim = local_web_process();
    ASSERT_TRUE(victim) << "no web process found under the program";

    const std::size_t from = app().mark();
    PageLoads again(app());
    ASSERT_EQ(::kill(*victim, SIGKILL), 0);
    for (const auto& label : kLocalWindows) {
        EXPECT_TRUE(app().wait_log(
            "window " + label + ": its web process ended (crashed or was killed); loading the page again", from, 30s))
            << label << " did not tell that its web process ended\n"
            << diagnostics();
        EXPECT_TRUE(again.wait_loaded(label, 60s)) << label << " was not loaded again\n" << diagnostics();
    }
    EXPECT_EQ(app().count_log("window main: its web process ended", from), 0u) << "the main window has its own";
    EXPECT_EQ(app().count_log("more than 3 times within a minute", from), 0u) << diagnostics();
    std::optional<PixelCensus> seen;
    EXPECT_TRUE(wait_drawn(kOnboardingTitle, text_page_drawn, 30s, seen))
        << "the onboarding shows no page after its web process ended: " << described(seen) << "\n"
        << diagnostics();

    // The next dictation: the pill while recording, then the toast that tells the upload failed.
    ASSERT_TRUE(desk_.open_entry()) << "the entry window never had the focus";
    start_recording();
    EXPECT_TRUE(wait_drawn(kPillTitle, pill_drawn, 20s, seen))
        << "the pill shows no page after the web process ended: " << described(seen) << "\n"
        << diagnostics();
    ASSERT_TRUE(desk_.speech.play(desk_.speech.silence(1500ms)));
    const std::size_t stop_from = app().mark();
    desk_.x.tap(kRecordingHotkey);
    ASSERT_TRUE(desk_.stt.wait_for_requests(2, 60s)) << diagnostics();
    EXPECT_TRUE(wait_drawn(kToastTitle, toast_drawn, 20s, seen))
        << "the toast shows no page after the web process ended: " << described(seen) << "\n"
        << diagnostics();
    EXPECT_TRUE(app().wait_log("Error -> Idle", stop_from)) << diagnostics();
    EXPECT_TRUE(app().child().running()) << diagnostics();
}

}  // namespace
}  // namespace tavrin::e2e
