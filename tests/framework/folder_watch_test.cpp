// A folder watch on a real folder: what is made, removed, renamed in or out and chmod-ed there
// is told, a burst once with a settle time, a folder that comes later is waited for, and a watch
// that ends tells nothing more while the folder keeps changing.
#include "framework/folder_watch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.hpp"
#include "support/eventually.hpp"
#include "support/scoped_test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = fw::FolderChange::Kind;
using tavrin::test::eventually;
using tavrin::test_support::PrintTo;

// Writes one byte, creating the file or truncating it.
void make_file(const fs::path& path) { std::ofstream(path) << "x"; }

// Every call of a watch's listener, in order.
class Told {
public:
    // The lambda keeps this, so Told must outlive the watch, and each test declares it before its
    // watch so it is destroyed after. The lock guards calls_ between the listener and the test's
    // reads.
    fw::FolderWatch::Listener listener() {
        return [this](const std::vector<fw::FolderChange>& changes) {
            std::lock_guard lock(mutex_);
            calls_.push_back(changes);
        };
    }
    // Returns a copy, so callers scan it without holding the lock.
    std::vector<std::vector<fw::FolderChange>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<fw::FolderChange> changes() const {
        std::vector<fw::FolderChange> all;
        // Flattens all calls into one list in the order they came.
        for (const auto& call : calls()) all.insert(all.end(), call.begin(), call.end());
        return all;
    }
    bool has(const fw::FolderChange& wanted) const {
        const auto all = changes();
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<fw::FolderChange>> calls_;
};

struct ChangeCase {
    std::string name;
    // Run before the watch starts, then while it runs: `folder` is watched, `beside` is not.
    std::function<void(const fs::path& folder, const fs::path& beside)> before;
    std::function<void(const fs::path& folder, const fs::path& beside)> change;
    // The changes expected, in order, each named by its entry name inside the watched folder.
    std::vector<fw::FolderChange> told;
};

class FolderWatchChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FolderWatchChange, TellsWhatChangedAndNothingOfWhatWasThere) {
    const auto& row = GetParam();
    tavrin::test::TempDir root("tavrin-folder-watch");
    const fs::path folder = root.path() / "watched";
    const fs::path beside = root.path() / "beside";
    fs::create_directory(folder);
    fs::create_directory(beside);
    // "old" exists before the watch starts, so it must never be told as added.
    make_file(folder / "old");
    row.before(folder, beside);

    Told told;
    fw::FolderWatch watch(folder, told.listener());
    ASSERT_TRUE(watch.watching());
    row.change(folder, beside);
    // Waits only for the count; which changes arrived is checked at the end.
    ASSERT_TRUE(eventually([&] { return told.changes().size() >= row.told.size(); }));
    // A last change marks the end: nothing else may have come before it.
    make_file(folder / "end");
    ASSERT_TRUE(eventually([&] { return told.has({Kind::Added, "end"}); }));
    auto expected = row.told;
    expected.push_back({Kind::Added, "end"});
    // Changes come in order, so the whole list must equal the expected ones followed by "end". An
    // extra or wrong change before "end" fails here. For ChangesBesideNotTold the first wait
    // passes at once, and "end" must be the only change.
    EXPECT_EQ(told.changes(), expected);
}

const auto nothing = [](const fs::path&, const fs::path&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderWatchChange,
    ::testing::Values(
        ChangeCase{"FileMade", nothing, [](const fs::path& folder, const fs::path&) { make_file(folder / "new"); },
                   {{Kind::Added, "new"}}},
        ChangeCase{"FolderMade", nothing,
                   [](const fs::path& folder, const fs::path&) { fs::create_directory(folder / "sub"); },
                   {{Kind::Added, "sub"}}},
        ChangeCase{"FileRemoved", nothing, [](const fs::path& folder, const fs::path&) { fs::remove(folder / "old"); },
                   {{Kind::Removed, "old"}}},
        ChangeCase{"RenamedIn", [](const fs::path&, const fs::path& beside) { make_file(beside / "socket"); },
                   [](const fs::path& folder, const fs::path& beside) {
                       // The file was made beside the folder before the watch began, so only its
                       // arrival is seen, as Added.
                       fs::rename(beside / "socket", folder / "socket");
                   },
                   {{Kind::Added, "socket"}}},
        ChangeCase{"RenamedOut", nothing,
                   [](const fs::path& folder, const fs::path& beside) { fs::rename(folder / "old", beside / "old"); },
                   {{Kind::Removed, "old"}}},
        ChangeCase{"RenamedWithin", nothing,
                   [](const fs::path& folder, const fs::path&) { fs::rename(folder / "old", folder / "renamed"); },
                   {{Kind::Removed, "old"}, {Kind::Added, "renamed"}}},
        ChangeCase{"PermissionsChanged", nothing,
                   [](const fs::path& folder, const fs::path&) { ::chmod((folder / "old").c_str(), 0600); },
                   {{Kind::Attributes, "old"}}},
        ChangeCase{"ChangesBesideNotTold", nothing,
                   [](const fs::path& folder, const fs::path& beside) {
                       // Files made in the watched folder's parent and in a sibling folder must
                       // produce no change at all.
                       make_file(folder.parent_path() / "elsewhere");
                       make_file(beside / "elsewhere");
                   },
                   {}}),
    tavrin::test_support::CaseName());

TEST(FolderWatch, ABurstIsToldOnceItHasSettled) {
    tavrin::test::TempDir root("tavrin-folder-watch");
    Told told;
    // A 500 ms settle time; the three files made in quick succession must arrive in one call, in
    // the order they were made.
    fw::FolderWatch watch(root.path(), told.listener(), 500ms);
    ASSERT_TRUE(watch.watching());
    const std::vector<std::string> names = {"pcmC0D0c", "pcmC0D0p", "controlC0"};
    // Changes beside the folder, in its parent, do not keep the burst from settling.
    std::atomic<bool> busy{true};
    const fs::path beside = root.path().parent_path() / (root.path().filename().string() + "-beside");
    // Keeps changing the parent folder the whole time; if such changes counted, the burst would
    // never settle and the wait would time out.
    std::thread neighbour([&] {
        while (busy) {
            make_file(beside);
            fs::remove(beside);
        }
    });
    for (const auto& name : names) make_file(root.path() / name);
    const bool settled = eventually([&] { return !told.calls().empty(); });
    // The thread is stopped and joined before any ASSERT, which could return early and destroy a
    // joinable thread, ending the program.
    busy = false;
    neighbour.join();
    ASSERT_TRUE(settled);
    ASSERT_EQ(told.calls().size(), 1u);
    EXPECT_EQ(told.calls()[0], (std::vector<fw::FolderChange>{
                                   {Kind::Added, names[0]}, {Kind::Added, names[1]}, {Kind::Added, names[2]}}));
}

TEST(FolderWatch, AFolderMadeLaterIsWatchedAndOneThatComesBackToo) {
    tavrin::test::TempDir root("tavrin-folder-watch");
    const fs::path folder = root.path() / "snd";
    Told told;
    // snd does not exist yet but its parent does, so the watch still reports watching and waits
    // for the folder to appear.
    fw::FolderWatch watch(folder, told.listener());
    ASSERT_TRUE(watch.watching());

    // What the folder brings with it is told as well as what is made in it afterwards.
    const fs::path made_elsewhere = root.path() / "staging";
    fs::create_directory(made_elsewhere);
    make_file(made_elsewhere / "brought");
    // The folder arrives by rename already holding "brought", which is told as Added although it
    // was never made in the watched place.
    fs::rename(made_elsewhere, folder);
    ASSERT_TRUE(eventually([&] { return told.has({Kind::Added, "brought"}); }));
    make_file(folder / "first");
    ASSERT_TRUE(eventually([&] { return told.has({Kind::Added, "first"}); }));

    fs::remove_all(folder);
    // Removing the folder tells its contents as Removed; once made again, it is watched again.
    ASSERT_TRUE(eventually([&] { return told.has({Kind::Removed, "first"}); }));
    fs::create_directory(folder);
    make_file(folder / "second");
    EXPECT_TRUE(eventually([&] { return told.has({Kind::Added, "second"}); }));
}

TEST(FolderWatch, WithoutFolderOrParentNothingIsWatched) {
    tavrin::test::TempDir root("tavrin-folder-watch");
    Told told;
    fw::FolderWatch watch(root.path() / "missing" / "folder", told.listener());
    // Neither the folder nor its parent exists, so there is nothing to wait on.
    EXPECT_FALSE(watch.watching());
}

TEST(FolderWatch, AWatchEndedWhileChangesComeTellsNothingMore) {
    tavrin::test::TempDir root("tavrin-folder-watch");
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) {
            // Each pass makes one of 50 names and removes the one 25 ahead, so the folder never
            // stops changing.
            make_file(root.path() / ("f" + std::to_string(i % 50)));
            fs::remove(root.path() / ("f" + std::to_string((i + 25) % 50)));
            ++written;
        }
    });

    std::atomic<int> calls{0};
    std::atomic<bool> in_listener{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> told_after_end{false};
    {
        fw::FolderWatch watch(root.path(), [&](const std::vector<fw::FolderChange>&) {
            in_listener = true;
            if (ended) told_after_end = true;
            ++calls;
            // A slow listener: the end comes while it runs.
            std::this_thread::sleep_for(5ms);
            in_listener = false;
        });
        ASSERT_TRUE(watch.watching());
        // Three calls show the writes are driving the listener before the watch is destroyed at
        // the end of this block.
        ASSERT_TRUE(eventually([&] { return calls >= 3; }));
    }
    // The end waited for a listener under way.
    EXPECT_FALSE(in_listener);
    // ended is set only after destruction, so any later call would set told_after_end.
    ended = true;
    const int at_end = written;
    // 200 more writes give the ended watch ample changes to report if it still could.
    ASSERT_TRUE(eventually([&] { return written >= at_end + 200; }));
    writing = false;
    writer.join();
    EXPECT_FALSE(told_after_end);
}

}  // namespace
