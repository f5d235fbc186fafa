// Who the toast window is up for: each showing's hide takes it down at its time unless a newer
// dictation has shown it since, a showing kept up stays with the showing that is up, and
// whatever the threads do, once every showing's hide has run the window is down.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "dictation/toast_showings.hpp"

namespace tavrin::dictation {
namespace {

enum class Step { NewDictation, Show, KeepUp, HideFirst, HideSecond, OutsideHide };

struct ShowingsCase {
    const char* name;
    std::vector<Step> steps;
    bool visible_after;
};

TEST(ToastShowings, AHideTakesTheWindowDownUnlessANewerDictationShowedItSince) {
    using S = Step;
    const std::vector<ShowingsCase> cases = {
        {"a showing's own hide", {S::NewDictation, S::Show, S::HideFirst}, false},
        {"the same dictation's earlier hide takes a later toast down",
         {S::NewDictation, S::Show, S::Show, S::HideFirst},
         false},
        {"a newer dictation merely beginning leaves the older hide to run",
         {S::NewDictation, S::Show, S::NewDictation, S::HideFirst},
         false},
        {"a newer dictation's toast outlives the older one's hide",
         {S::NewDictation, S::Show, S::NewDictation, S::Show, S::HideFirst},
         true},
        {"and goes with its own", {S::NewDictation, S::Show, S::NewDictation, S::Show, S::HideFirst, S::HideSecond},
         false},
        {"kept up after the page hid it: the showing's hide still takes it down",
         {S::NewDictation, S::Show, S::OutsideHide, S::KeepUp, S::HideFirst},
         false},
        {"kept up within the showing that is up", {S::NewDictation, S::Show, S::OutsideHide, S::KeepUp}, true},
        {"nothing is kept up once the showing's hide has run", {S::NewDictation, S::Show, S::HideFirst, S::KeepUp},
         false},
        {"kept up within a newer dictation's showing, past the older hide",
         {S::NewDictation, S::Show, S::NewDictation, S::Show, S::OutsideHide, S::KeepUp, S::HideFirst},
         true},
        {"before any dictation, a showing still has its hide", {S::Show, S::HideFirst}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint64_t> latest{0};
        ToastShowings showings(latest);
        bool visible = false;
        std::vector<std::uint64_t> shown;
        const auto hide = [&](std::size_t index) {
            ASSERT_LT(index, shown.size());
            (void)showings.hide(shown[index], [&] { visible = false; });
        };
        for (const Step step : c.steps) {
            switch (step) {
                case S::NewDictation: ++latest; break;
                case S::Show: shown.push_back(showings.show([&] { visible = true; })); break;
                case S::KeepUp: (void)showings.keep_up([&] { visible = true; }); break;
                case S::HideFirst: hide(0); break;
                case S::HideSecond: hide(1); break;
                case S::OutsideHide: visible = false; break;
            }
        }
        EXPECT_EQ(visible, c.visible_after);
    }
}

TEST(ToastShowings, KeepingUpAnswersWhetherAShowingWasUp) {
    std::atomic<std::uint64_t> latest{1};
    ToastShowings showings(latest);
    int shows = 0;
    EXPECT_FALSE(showings.keep_up([&] { ++shows; }));
    EXPECT_EQ(shows, 0);
    const std::uint64_t first = showings.show([&] { ++shows; });
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(showings.keep_up([&] { ++shows; }));
    EXPECT_EQ(shows, 2);
    EXPECT_TRUE(showings.hide(first, [] {}));
    EXPECT_FALSE(showings.keep_up([&] { ++shows; }));
    ++latest;
    (void)showings.show([] {});
    EXPECT_FALSE(showings.hide(first, [] {}));
}

// Dictations begin and show the toast from many threads, each showing followed by its own hide
// and some kept up in between: the window's last change is always a hide. Showing takes a
// moment, as a window shown through the main thread does, so a hide decided meanwhile would
// miss it.
TEST(ToastShowings, AfterEveryShowingsHideTheWindowIsDownWhateverTheThreads) {
    std::atomic<std::uint64_t> latest{0};
    ToastShowings showings(latest);
    std::atomic<bool> visible{false};
    const auto show = [&] {
        std::this_thread::yield();
        visible = true;
    };
    const auto hide = [&] { visible = false; };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 2000; ++round) {
                if ((round + thread) % 2 == 0) ++latest;
                const std::uint64_t mine = showings.show(show);
                if ((round + thread) % 3 == 0) (void)showings.keep_up(show);
                std::this_thread::yield();
                (void)showings.hide(mine, hide);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(visible);
}

}  // namespace
}  // namespace tavrin::dictation
