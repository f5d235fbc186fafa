/*
 * Checks the JSON key-value stores that fw::StoreManager hands out. Each name maps to one shared
 * instance, which holds its changes in memory until save writes the whole object to a private file
 * in the manager's folder. Every case builds that folder under a fresh temporary root and checks
 * what reaches the disk: file names, modes, key order, copies set aside for damaged or non-regular
 * files, and what interrupted saves leave behind. Damaged-file cases are parameterised by their
 * contents, and the store's policy decides whether the first open fails or opens empty. Other
 * cases run the manager under injected faults, many threads, an unprivileged user, or a child that
 * is killed mid-save.
 */
#include "framework/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.hpp"
#include "support/eventually.hpp"
#include "support/unprivileged.hpp"
#include "support/log_capture.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"
#include "framework/headless/headless_stores.hpp"
#include "framework/input_limits.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::test::listing;
using tavrin::test::read_file;

// Gives each case its own temporary root. dir_ sits two levels below that root and is never
// created here, so a case can check that nothing was written before a save.
class StoreTest : public ::testing::Test {
protected:
    // SetUp runs after the members are built, so root_ already holds the temporary path when dir_
    // is formed from it.
    void SetUp() override { dir_ = root_ / "data" / "com.tavrin.test"; }
    // Creates any missing parent folders and writes in binary mode, so the bytes land exactly as
    // given; the damaged-content cases rely on that.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Masks off the file type with 07777 so the result compares directly with values such as 0600.
    // A failed stat is reported and yields 0.
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    // temp_ is declared before root_, so it is constructed first and root_ can copy its path.
    tavrin::test::TempDir temp_{"tavrin-store"};
    const fs::path root_ = temp_.path();
    fs::path dir_;
    // Shared with HeadlessStores in the fault-injection case; no other case here uses it.
    fw::headless::FaultInjector faults_;
};

// Two opens of the same name give the same pointer, so a value set through one handle shows
// through the other before any save.
TEST_F(StoreTest, OneSharedInstancePerName) {
    fw::StoreManager stores(dir_);
    auto first = stores.open("settings");
    auto again = stores.open("settings");
    auto other = stores.open("auth");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(again.ok() && other.ok());
    EXPECT_EQ(first.value().get(), again.value().get());
    EXPECT_NE(first.value().get(), other.value().get());

    first.value()->set("theme", "dark");
    EXPECT_EQ(again.value()->get("theme"), fw::Json("dark"));
    EXPECT_FALSE(other.value()->has("theme"));

    // Nothing is written until a save; opening a missing file creates nothing.
    EXPECT_FALSE(fs::exists(dir_));

    // After forget_all the file is read again: the unsaved value is gone.
    stores.forget_all();
    // first still holds the old instance, so the reread one must have a different address; it
    // lacks theme because nothing was saved.
    auto reread = stores.open("settings");
    ASSERT_TRUE(reread.ok());
    EXPECT_NE(reread.value().get(), first.value().get());
    EXPECT_FALSE(reread.value()->has("theme"));
}

TEST_F(StoreTest, FileNameGetsJsonExtensionUnlessItHasOne) {
    fw::StoreManager stores(dir_);
    struct Case {
        std::string name;
        fs::path file;
    };
    for (const auto& c : std::vector<Case>{{"settings", "settings.json"},
                                           {"auth", "auth.json"},
                                           {"history.dat", "history.dat"},
                                           {"notes.json", "notes.json"}}) {
        // path_for gives the path without opening anything. open must agree with it, and name()
        // returns the name as given, not the file name.
        EXPECT_EQ(stores.path_for(c.name), dir_ / c.file) << c.name;
        auto store = stores.open(c.name);
        ASSERT_TRUE(store.ok()) << store.error();
        EXPECT_EQ(store.value()->path(), dir_ / c.file);
        EXPECT_EQ(store.value()->name(), c.name);
    }
}

// Keys keep insertion order through save and reload instead of being sorted, so zeta is written
// ahead of alpha.
TEST_F(StoreTest, RoundTripKeepsValuesAndKeyOrder) {
    fw::StoreManager stores(dir_);
    auto opened = stores.open("settings");
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto store = opened.value();
    store->set("zeta", 1);
    store->set("alpha", "text with \"quotes\" and ünïcödé");
    store->set("pill_position", fw::Json::array({100.5, 200}));
    store->set("nested", fw::Json{{"b", true}, {"a", nullptr}});
    store->set("gone", 5);
    // remove reports whether the key was present: true the first time, false once it is already
    // gone.
    EXPECT_TRUE(store->remove("gone"));
    EXPECT_FALSE(store->remove("gone"));
    ASSERT_TRUE(store->save().ok());

    const auto text = read_file(dir_ / "settings.json");
    // The saved text puts the opening brace on its own line and indents two spaces per level, so
    // the nested object's b sits at four spaces.
    EXPECT_NE(text.find("{\n  \"zeta\": 1,\n  \"alpha\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n    \"b\": true"), std::string::npos) << text;

    stores.forget_all();
    auto reread = stores.open("settings");
    ASSERT_TRUE(reread.ok()) << reread.error();
    // Reading back from disk gives equal entries in the same key order. gone is absent because it
    // was removed before the save.
    EXPECT_EQ(reread.value()->entries(), store->entries());
    EXPECT_EQ(reread.value()->keys(), (std::vector<std::string>{"zeta", "alpha", "pill_position", "nested"}));
    EXPECT_EQ(reread.value()->get("missing"), std::nullopt);

    // Clearing and then saving writes an empty object rather than an empty file; a later open
    // would treat an empty file as damaged (see the Empty case).
    reread.value()->clear();
    EXPECT_TRUE(reread.value()->keys().empty());
    ASSERT_TRUE(reread.value()->save().ok());
    EXPECT_EQ(fw::Json::parse(read_file(dir_ / "settings.json")), fw::Json::object());
}

// The store here is not marked private, yet the file's earlier 0644 mode is still not kept.
TEST_F(StoreTest, SaveIsAtomicPrivateAndLeavesNoTemporaryFiles) {
    // An existing world-readable file is replaced by a private one.
    write(dir_ / "auth.json", "{\"user_id\": \"u1\"}");
    ::chmod((dir_ / "auth.json").c_str(), 0644);

    fw::StoreManager stores(dir_);
    auto store = stores.open("auth");
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store.value()->get("user_id"), fw::Json("u1"));
    for (int i = 0; i < 5; ++i) {
        store.value()->set("access_token", "token-" + std::to_string(i));
        auto saved = store.value()->save();
        // Each save goes through a temporary copy beside the file (see the kill case), and the
        // listing below requires that none of those copies remain after five saves.
        ASSERT_TRUE(saved.ok()) << saved.error();
    }
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"auth.json"});
    EXPECT_EQ(mode_of(dir_ / "auth.json"), 0600u);
    EXPECT_EQ(fw::Json::parse(read_file(dir_ / "auth.json"))["access_token"], "token-4");
}

// Folders that are missing are created with mode 0700 and the file with 0600; the check is made on
// the newly made folder a.
TEST_F(StoreTest, WriteFileAtomicallyCreatesMissingFoldersAndFailsCleanly) {
    const auto nested = root_ / "a" / "b" / "c.txt";
    ASSERT_TRUE(fw::write_file_atomically(nested, "hello").ok());
    EXPECT_EQ(read_file(nested), "hello");
    EXPECT_EQ(mode_of(nested), 0600u);
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);

    // A parent that is a file: the write fails with a text naming the path and leaves nothing.
    write(root_ / "plain", "x");
    // Creating the parent folder fails because plain is a regular file, and the error text must
    // name that path.
    auto failed = fw::write_file_atomically(root_ / "plain" / "child.json", "{}");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find((root_ / "plain").string()), std::string::npos) << failed.error();
    // A listing of just a and plain shows that the failed write left no temporary file in root_.
    EXPECT_EQ(listing(root_), (std::vector<std::string>{"a", "plain"}));
    EXPECT_EQ(read_file(root_ / "plain"), "x");
}

// One parameter of DamagedFileTest: a label that becomes the test's suffix, a writer for the bad
// contents, and text that both the open error and the warning must contain.
struct DamagedCase {
    std::string label;
    // Writes the damaged file.
    std::function<void(const fs::path&)> make;
    std::string reader_message;  // part of the reason in the error and the warning
};
// Lets gtest print a case by its label instead of dumping the bytes of the std::function.
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.label; }

// The lambda captures contents by value, so it stays valid after this call returns and can be
// stored in the case table.
std::function<void(const fs::path&)> text(std::string contents) {
    return [contents](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    };
}

// `levels` arrays inside the store's object.
std::string nested(std::size_t levels) {
    // For levels = 2 this yields {"hotkey": [[]]}. The depth bound counts these arrays, so 64
    // opens and 65 is refused.
    return "{\"hotkey\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The store file's name in the folder, and what was set aside beside it.
std::vector<std::string> set_aside(const fs::path& dir, const std::string& file) {
    // Matches only on the prefix file + ".damaged-", so it also returns names that are not copies,
    // such as .damaged-notes or a folder; callers filter further where needed.
    std::vector<std::string> found;
    for (const auto& name : listing(dir)) {
        if (name.starts_with(file + ".damaged-")) found.push_back(name);
    }
    return found;
}

// Counts only Warn records whose text contains "<path> is damaged", so a case can demand exactly
// one warning per damaged file.
std::size_t warnings_naming(const tavrin::test::CapturedLog& log, const fs::path& file) {
    std::size_t count = 0;
    for (const auto& record : log.records()) {
        if (record.level == fw::log::Level::Warn && record.message.find(file.string() + " is damaged") != std::string::npos)
            ++count;
    }
    return count;
}

// Runs every DamagedCase under both policies: the default, where the first open fails, and
// OpenEmpty, where it succeeds empty.
class DamagedFileTest : public StoreTest, public ::testing::WithParamInterface<DamagedCase> {
protected:
    // The set-aside copy: the damaged file itself, moved whole (a sparse one stays sparse).
    void expect_set_aside(const fs::path& file, std::uintmax_t size) {
        // The original name must be gone, so a later open finds a missing file instead of meeting
        // the damage again.
        EXPECT_FALSE(fs::exists(file));
        const auto aside = set_aside(dir_, file.filename().string());
        ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(listing(dir_));
        // The suffix is a UTC stamp made of eight digits, a T, six digits and a Z.
        EXPECT_THAT(aside.front(), ::testing::MatchesRegex(file.filename().string() + "\\.damaged-[0-9]{8}T[0-9]{6}Z"));
        // An equal size shows the file was moved whole rather than read and rewritten; in the
        // Sparse case that is a full gigabyte of apparent size.
        EXPECT_EQ(fs::file_size(dir_ / aside.front()), size);
    }
};

TEST_P(DamagedFileTest, FailToOpenSetsTheFileAsideFailsThatOpenAndThenOpensAsNew) {
    const auto& c = GetParam();
    const auto file = dir_ / "settings.json";
    // The size is taken before the open, because the file is gone once the open has run.
    c.make(file);
    const auto size = fs::file_size(file);

    tavrin::test::CapturedLog log;
    fw::StoreManager stores(dir_);
    auto opened = stores.open("settings");  // the default policy
    ASSERT_FALSE(opened.ok());
    // The error names the file, the reader's reason and where the copy went, all within 2048
    // bytes, so even in the Huge case the 16 MiB value is not echoed into it.
    EXPECT_NE(opened.error().find(file.string()), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(c.reader_message), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("moved aside to " + file.string() + ".damaged-"), std::string::npos)
        << opened.error();
    EXPECT_LT(opened.error().size(), 2048u);
    expect_set_aside(file, size);

    // Set aside, it is gone: the store opens as a missing file does, and saves in this run.
    auto again = stores.open("settings");
    // The second open finds no file and succeeds empty, so the damage costs only the first open.
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.value()->keys().empty());
    again.value()->set("hotkey", "Alt+K");
    ASSERT_TRUE(again.value()->save().ok());
    EXPECT_EQ(fw::Json::parse(read_file(file)), (fw::Json{{"hotkey", "Alt+K"}}));
    // Exactly one warning across both opens: by the second open there was nothing left to warn
    // about.
    EXPECT_EQ(warnings_naming(log, file), 1u);
    for (const auto& record : log.records()) EXPECT_LT(record.message.size(), 2048u);

    // Fresh caches (the next run, or a reset) read what was saved.
    stores.forget_all();
    // again was saved, so an instance read fresh from disk holds its value.
    auto fresh = stores.open("settings");
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(fresh.value()->get("hotkey"), fw::Json("Alt+K"));
}

// Under OpenEmpty the first open already succeeds, yet it still moves the file aside and warns
// once.
TEST_P(DamagedFileTest, OpenEmptySetsTheFileAsideAndTheNextSaveWritesAFreshOne) {
    const auto& c = GetParam();
    const auto file = dir_ / "auth.json";
    c.make(file);
    const auto size = fs::file_size(file);

    tavrin::test::CapturedLog log;
    fw::StoreManager stores(dir_);
    stores.set_policy("auth", fw::DamagedFilePolicy::OpenEmpty);
    auto opened = stores.open("auth");
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened.value()->keys().empty());
    expect_set_aside(file, size);
    // A second open returns the cached instance and must not warn a second time.
    ASSERT_TRUE(stores.open("auth").ok());
    EXPECT_EQ(warnings_naming(log, file), 1u);
    // The reader's reason shows up only in the log here, because the open itself succeeded.
    EXPECT_TRUE(log.any_contains(c.reader_message));

    opened.value()->set("user_id", "u2");
    ASSERT_TRUE(opened.value()->save().ok());
    EXPECT_EQ(fw::Json::parse(read_file(file)), (fw::Json{{"user_id", "u2"}}));
}

// Covers three kinds of damage: text that is not JSON, JSON whose top level is not an object, and
// JSON that breaks the reader's bounds on encoding, nesting or size. The last lambda names each
// test by its label.
INSTANTIATE_TEST_SUITE_P(
    Contents, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"NotJson", text("this is not json"), "parse error"},
        DamagedCase{"Truncated", text("{\"hotkey\": \"Ctrl+"), "parse error"},
        DamagedCase{"Empty", text(""), "parse error"},
        DamagedCase{"Array", text("[1, 2, 3]"), "expected a JSON object, found an array"},
        DamagedCase{"Text", text("\"settings\""), "expected a JSON object, found a string"},
        DamagedCase{"Null", text("null"), "expected a JSON object, found null"},
        DamagedCase{"InvalidUtf8InAValue", text("{\"selected_microphone\": \"Mic \xC3\x28 left\"}"), "UTF-8"},
        DamagedCase{"InvalidUtf8InAKey", text("{\"hot\xFFkey\": \"Alt+K\"}"), "UTF-8"},
        DamagedCase{"LoneSurrogateEscape", text(R"({"hotkey": "\ud800"})"), "surrogate"},
        // Copying or writing such a value would recurse once per level.
        DamagedCase{"Deep", text(nested(100'000)), "nests deeper than 64 levels"},
        DamagedCase{"OneLevelTooDeep", text(nested(65)), "nests deeper than 64 levels"},
        DamagedCase{"Huge", text("{\"hotkey\": \"" + std::string(fw::kMaxStoreFileBytes, 'K') + "\"}"),
                    "larger than 16 MiB"},
        // A gigabyte that costs no disk: refused by its length, never read.
        DamagedCase{"Sparse",
                    [](const fs::path& path) {
                        // One byte of content, then resize_file extends the file with a hole to a
                        // gigabyte of apparent size.
                        text("{")(path);
                        fs::resize_file(path, 1024ull * 1024 * 1024);
                    },
                    "larger than 16 MiB"}),
    [](const auto& test_info) { return test_info.param.label; });

// Both bounds are inclusive: 64 nested arrays and a file of exactly kMaxStoreFileBytes open, while
// one more of either is refused in the cases above.
TEST_F(StoreTest, AFileWithinTheBoundsOpens) {
    const auto file = dir_ / "settings.json";
    // 64 levels inside the object, and a file of exactly the largest size.
    const std::string head = "{\"hotkey\": " + std::string(64, '[') + std::string(64, ']') + ", \"pad\": \"";
    const std::string tail = "\"}";
    // The padding is sized so the total hits the limit exactly: the limit minus the head minus the
    // two closing characters of tail.
    const std::string within = head + std::string(fw::kMaxStoreFileBytes - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(within.size(), fw::kMaxStoreFileBytes);
    write(file, within);

    fw::StoreManager stores(dir_);
    auto opened = stores.open("settings");
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto value = opened.value()->get("hotkey");
    ASSERT_TRUE(value.has_value());
    int depth = 0;
    // Follows front() down through each non-empty array and counts one for each step.
    for (const fw::Json* level = &*value; level->is_array() && !level->empty(); level = &level->front()) ++depth;
    EXPECT_EQ(depth, 63);  // the innermost of the 64 arrays is empty
    // No .damaged- copy appeared, so the file was not treated as damaged.
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"settings.json"});
}

// What stands in a store file's place and is no regular file is damaged, and never opened for
// reading: a FIFO would hold the open (and every start) until someone writes to it.
struct NotAFile {
    std::string name;
    // Receives the store's file path and a path outside dir_ for a link's target, so only the link
    // stands at the store's name.
    std::function<void(const fs::path& file, const fs::path& beside)> make;
    // The words the error must use for what was found, for example "a FIFO".
    std::string kind;
};
void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }

class NotAFileTest : public StoreTest, public ::testing::WithParamInterface<NotAFile> {};

// Two entries are links to a FIFO or a device, so the kind has to be judged by what the link leads
// to, not by the link itself.
const NotAFile kNotFiles[] = {
    {"Fifo", [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); }, "a FIFO"},
    {"LinkToAFifo",
     [](const fs::path& file, const fs::path& beside) {
         ::mkfifo(beside.c_str(), 0600);
         fs::create_symlink(beside, file);
     },
     "a FIFO"},
    {"Folder", [](const fs::path& file, const fs::path&) { fs::create_directories(file); }, "a folder"},
    {"LinkToADevice", [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }, "a device"},
};

// settings runs under the default policy and auth under OpenEmpty, each with a fresh manager.
TEST_P(NotAFileTest, IsSetAsideWithoutAWaitAndEachStoreGoesOnAsItsPolicySays) {
    const auto& c = GetParam();
    fs::create_directories(dir_);
    for (const std::string name : {"settings", "auth"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir_ / (name + ".json");
        // beside lies in root_, outside dir_, so it never shows up among the store's files.
        const fs::path beside = root_ / (name + ".target");
        c.make(file, beside);
        fw::StoreManager stores(dir_);
        stores.set_policy("auth", fw::DamagedFilePolicy::OpenEmpty);
        // Asked on a thread of its own: an open that waits is this test's failure, not its hang.
        auto opening = std::async(std::launch::async, [&] { return stores.open(name); });
        if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // When the open times out, opening the FIFO for writing without blocking releases a
            // reader stuck in open. Without that, the future's destructor would wait for the task
            // forever.
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            FAIL() << "the open waited on " << c.kind;
        }
        auto opened = opening.get();
        if (name == "settings") {
            ASSERT_FALSE(opened.ok());
            // For settings the first open fails and names the kind; a second open then finds the
            // name empty and succeeds.
            EXPECT_NE(opened.error().find("not a regular file but " + c.kind), std::string::npos) << opened.error();
            opened = stores.open(name);
        }
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_TRUE(opened.value()->keys().empty());
        // symlink_status checks the name itself, so a dangling link left at the name would also
        // fail this check.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(set_aside(dir_, file.filename().string()).size(), 1u);
        opened.value()->set("k", "v");
        ASSERT_TRUE(opened.value()->save().ok());
        // The save writes a regular file at the name that held the FIFO, folder or link.
        EXPECT_EQ(fw::Json::parse(read_file(file)), (fw::Json{{"k", "v"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NotAFileTest, ::testing::ValuesIn(kNotFiles), tavrin::test_support::CaseName{});

// Each start that finds a damaged file sets one more copy aside; only the newest three stay,
// and those of a private store (the credentials) are the user's alone, whatever the file was.
TEST_F(StoreTest, AtMostTheThreeNewestCopiesStayAndPrivateOnesAre0600) {
    const fs::path file = dir_ / "auth.json";
    fs::create_directories(dir_);
    // Older copies from earlier starts, and names that are not copies at all.
    for (const std::string stamp : {"20260101T000000Z", "20260102T000000Z", "20260102T000000Z-2"})
        write(dir_ / ("auth.json.damaged-" + stamp), "old");
    // A copy-like name whose suffix is not a stamp, and below it a folder that carries a stamp,
    // must both survive the trimming.
    write(dir_ / "auth.json.damaged-notes", "not ours");
    fs::create_directories(dir_ / "auth.json.damaged-20250101T000000Z");
    // Each of two starts finds the same truncated file at mode 0644 and sets one more copy aside.
    // With the three old ones that makes five stamped copies, of which three must remain.
    for (int start = 0; start < 2; ++start) {
        write(file, "{\"access_token\": \"secret");
        ::chmod(file.c_str(), 0644);
        fw::StoreManager stores(dir_);
        stores.set_policy("auth", fw::DamagedFilePolicy::OpenEmpty);
        stores.keep_private("auth");
        ASSERT_TRUE(stores.open("auth").ok());
    }
    // Keeps only the stamped copies written in this case, dropping the notes file and the old
    // folder. The two oldest copies are gone, and the kept old one is the -2 copy, ahead of this
    // case's two in the listing.
    auto copies = set_aside(dir_, "auth.json");
    std::erase_if(copies, [](const std::string& name) { return !name.starts_with("auth.json.damaged-2026"); });
    ASSERT_EQ(copies.size(), 3u) << ::testing::PrintToString(listing(dir_));
    EXPECT_EQ(copies.front(), "auth.json.damaged-20260102T000000Z-2");
    for (std::size_t i = 1; i < copies.size(); ++i) {
        EXPECT_EQ(read_file(dir_ / copies[i]), "{\"access_token\": \"secret");
        // The copies are 0600 even though the damaged file was 0644, because auth is kept private.
        EXPECT_EQ(mode_of(dir_ / copies[i]), 0600u);
    }
    // Not copies: left alone.
    EXPECT_TRUE(fs::exists(dir_ / "auth.json.damaged-notes"));
    EXPECT_TRUE(fs::is_directory(dir_ / "auth.json.damaged-20250101T000000Z"));
}

// keep_private narrows an existing auth file to 0600 when it is opened, with no save needed;
// settings is not private and keeps 0644.
TEST_F(StoreTest, APrivateStoresFileFoundWithWiderPermissionsIsNarrowedWhenOpened) {
    write(dir_ / "auth.json", R"({"user_id": "u1"})");
    write(dir_ / "settings.json", R"({"hotkey": "Alt+K"})");
    ::chmod((dir_ / "auth.json").c_str(), 0644);
    ::chmod((dir_ / "settings.json").c_str(), 0644);
    fw::StoreManager stores(dir_);
    stores.keep_private("auth");
    auto auth = stores.open("auth");
    ASSERT_TRUE(auth.ok()) << auth.error();
    EXPECT_EQ(auth.value()->get("user_id"), fw::Json("u1"));
    EXPECT_EQ(mode_of(dir_ / "auth.json"), 0600u);
    ASSERT_TRUE(stores.open("settings").ok());
    EXPECT_EQ(mode_of(dir_ / "settings.json"), 0644u);
}

// A file that is there but cannot be read is no damage and no first launch: it stays as it is
// and is never written over; the settings do not open (their readers take their defaults),
// the credentials open empty; each is told once.
// Forks when run as root: a process of its own.
class StoreProcessTest : public StoreTest {};

// Both files get mode 0 while their folders are opened to everyone, so the only thing the
// unprivileged user cannot do is read the files. The checks run as that user, and their complaints
// come back as one string that is empty on success.
TEST_F(StoreProcessTest, AnUnreadableFileIsLeftAloneToldOnceAndNeverWrittenOver) {
    write(dir_ / "settings.json", R"({"hotkey": "Alt+K"})");
    write(dir_ / "auth.json", R"({"user_id": "u1"})");
    // 0777 on the folders lets the unprivileged user reach and write the folder, so a refused save
    // cannot be put down to the folder.
    for (const fs::path& folder : {root_, root_ / "data", dir_}) ::chmod(folder.c_str(), 0777);
    for (const char* file : {"settings.json", "auth.json"}) ::chmod((dir_ / file).c_str(), 0);
    const std::string failed = tavrin::test_support::as_an_unprivileged_user([&]() -> std::string {
        std::ostringstream wrong;
        fw::StoreManager stores(dir_);
        stores.set_policy("auth", fw::DamagedFilePolicy::OpenEmpty);
        std::vector<fw::UnreadableStore> told;
        stores.on_unreadable([&](const fw::UnreadableStore& found) { told.push_back(found); });
        // Two rounds of opens, while told must end with exactly one entry per store, so a repeated
        // open must not report again.
        for (int open = 0; open < 2; ++open) {
            auto settings = stores.open("settings");
            if (settings.ok()) wrong << "settings opened; ";
            else if (settings.code() != fw::StoreErrc::Unreadable) wrong << "settings: " << settings.error() << "; ";
            auto auth = stores.open("auth");
            // Empty at first; what this run set stays in memory, never on the disk.
            if (!auth.ok() || (open == 0 && !auth.value()->keys().empty())) wrong << "auth did not open empty; ";
            if (auth.ok()) {
                auth.value()->set("user_id", "u2");
                auto saved = auth.value()->save();
                // auth's save must be refused with text containing "not written over", which keeps
                // u1 on disk.
                if (saved.ok()) wrong << "auth was saved over its file; ";
                else if (saved.error().find("not written over") == std::string::npos) wrong << saved.error() << "; ";
            }
        }
        if (told.size() != 2) wrong << told.size() << " told; ";
        for (const auto& found : told) {
            // Each report must carry the store's name, its .json path and the system's text for
            // EACCES.
            if (found.path != dir_ / (found.name + ".json") || found.reason != "Permission denied")
                wrong << found.name << " told as " << found.path << ": " << found.reason << "; ";
        }
        // A listener set later hears what was found before.
        std::size_t late = 0;
        // on_unreadable replays earlier reports to a listener added later, so late reaches 2 at
        // once.
        stores.on_unreadable([&](const fw::UnreadableStore&) { ++late; });
        if (late != 2) wrong << late << " told late; ";
        return wrong.str();
    });
    EXPECT_EQ(failed, "");
    // Restores read permission so the rest of the case can read the files and confirm their
    // contents are untouched.
    for (const char* file : {"settings.json", "auth.json"}) ::chmod((dir_ / file).c_str(), 0600);
    EXPECT_EQ(read_file(dir_ / "settings.json"), R"({"hotkey": "Alt+K"})");
    EXPECT_EQ(read_file(dir_ / "auth.json"), R"({"user_id": "u1"})");
    // No copy was set aside and no temporary file remains.
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"auth.json", "settings.json"}));
}

// An empty name, parent steps, an absolute path and a trailing slash are all refused, while a
// plain subfolder name is accepted and its folder is created on save.
TEST_F(StoreTest, NamesThatLeaveTheFolderAreRefused) {
    fw::StoreManager stores(dir_);
    for (const std::string name : {"", "../outside", "a/../../outside", "/etc/passwd", "sub/"}) {
        auto opened = stores.open(name);
        EXPECT_FALSE(opened.ok()) << "'" << name << "' opened";
    }
    auto nested = stores.open("sub/inner");
    ASSERT_TRUE(nested.ok()) << nested.error();
    ASSERT_TRUE(nested.value()->save().ok());
    EXPECT_TRUE(fs::is_regular_file(dir_ / "sub" / "inner.json"));
    // outside.json would have landed in the data folder had ../outside been accepted.
    EXPECT_FALSE(fs::exists(root_ / "data" / "outside.json"));
}

// Faults are keyed by point and store name: a count of 1 fails one open, and kAlways fails every
// save until the fault is cleared.
TEST_F(StoreTest, InjectedFaultsFailOpenAndSaveForTheirStoreOnly) {
    fw::headless::HeadlessStores stores(dir_, faults_);
    faults_.fail("store.open", "disk unavailable", 1, "settings");
    auto failed = stores.open("settings");
    ASSERT_FALSE(failed.ok());
    // The injected text comes back unchanged as the error.
    EXPECT_EQ(failed.error(), "disk unavailable");
    ASSERT_TRUE(stores.open("auth").ok());

    auto settings = stores.open("settings");  // the one failure is used up
    ASSERT_TRUE(settings.ok()) << settings.error();

    faults_.fail("store.save", "no space left", fw::headless::FaultInjector::kAlways, "settings");
    settings.value()->set("theme", "dark");
    auto saved = settings.value()->save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "no space left");
    // The failed save wrote nothing to disk.
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    // The value stays in memory, and the other store saves normally.
    EXPECT_EQ(settings.value()->get("theme"), fw::Json("dark"));
    ASSERT_TRUE(stores.open("auth").value()->save().ok());
    EXPECT_TRUE(fs::exists(dir_ / "auth.json"));

    faults_.clear("store.save");
    // Once the fault is cleared, the value that stayed in memory saves.
    ASSERT_TRUE(settings.value()->save().ok());
    EXPECT_EQ(fw::Json::parse(read_file(dir_ / "settings.json"))["theme"], "dark");
}

// Eight threads share one instance, each setting 20 keys of its own and saving after every set, so
// the final file must hold 8 × 20 = 160 keys.
TEST_F(StoreTest, ConcurrentOpensSetsAndSavesAreSafe) {
    fw::StoreManager stores(dir_);
    constexpr int kThreads = 8;
    constexpr int kKeysEach = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto store = stores.open("settings");
            if (!store.ok()) {
                ++failures;
                return;
            }
            for (int k = 0; k < kKeysEach; ++k) {
                store.value()->set("key-" + std::to_string(t) + "-" + std::to_string(k), k);
                (void)store.value()->get("key-0-0");
                if (!store.value()->save().ok()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    auto saved = fw::Json::parse(read_file(dir_ / "settings.json"));
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(kThreads * kKeysEach));
    // Overlapping saves must leave no temporary copy behind.
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"settings.json"});
}

// A child saving in a loop is killed mid-save again and again; each open afterwards clears the
// temporary copies the kills left and finds either the old or the new contents.
TEST_F(StoreTest, OpeningAfterSavesKilledMidWriteLeavesNoTemporaryCopyAndAWholeStore) {
    const fs::path file = dir_ / "settings.json";
    const std::string payload(64 * 1024, 'x');
    // Forks a child that opens settings and saves in an endless loop, writing n and a 64 KiB
    // payload that ends in n; the parent gets back the child's pid.
    auto saving_child = [&]() -> pid_t {
        // Flushing stdio before fork keeps buffered output from being written twice, once by the
        // parent and once by the child.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        fw::StoreManager child(dir_);
        auto store = child.open("settings");
        // _exit skips the exit handlers the child inherited from the parent's test process. Code 2
        // tells a failed open apart from a kill.
        if (!store) ::_exit(2);
        // The loop never ends, so only SIGKILL stops the child, as the WIFSIGNALED check below
        // requires.
        for (int n = 0;; ++n) {
            store.value()->set("n", n);
            store.value()->set("payload", payload + std::to_string(n));
            (void)store.value()->save();
        }
    };

    // Things beside the store that look alike and must stay.
    write(dir_ / ".settings.json.tmp-abc", "too short a suffix");
    // Real temporaries take .settings.json.tmp- plus six characters; abc has three and Abc1234
    // seven, so neither has that shape.
    write(dir_ / ".settings.json.tmp-Abc1234", "too long a suffix");
    // The right shape, but with another store's prefix.
    write(dir_ / ".auth.json.tmp-ABC123", "another store's copy");
    write(dir_ / "notes.txt", "unrelated");
    write(dir_ / "foreign", "someone else's");
    // A copy with a matching name owned by someone else. chown needs privilege, so without it this
    // decoy is removed and not checked.
    fs::copy_file(dir_ / "foreign", dir_ / ".settings.json.tmp-Foreig");
    const bool can_chown = ::chown((dir_ / ".settings.json.tmp-Foreig").c_str(), 54321, 54321) == 0;
    if (!can_chown) fs::remove(dir_ / ".settings.json.tmp-Foreig");
    // A symlink with a matching name: clean-up must leave the link itself and notes.txt in place.
    fs::create_symlink(dir_ / "notes.txt", dir_ / ".settings.json.tmp-Linked");

    // The 19-character prefix plus a six-character suffix gives 25 characters; the two decoys with
    // that shape are excluded by name.
    auto own_temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& name : listing(dir_)) {
            if (name.starts_with(".settings.json.tmp-") && name.size() == 25 && name != ".settings.json.tmp-Foreig" &&
                name != ".settings.json.tmp-Linked") {
                found.push_back(name);
            }
        }
        return found;
    };

    std::size_t left_behind = 0;
    // Seeding rand from the pid makes the random kill delays differ between runs.
    std::srand(static_cast<unsigned>(::getpid()));
    // Fifteen rounds; rounds 4, 9 and 14 kill after a random delay under 20 ms instead of waiting
    // for a temporary to appear.
    for (int round = 0; round < 15; ++round) {
        const pid_t child = saving_child();
        ASSERT_GT(child, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        (void)tavrin::test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(30));
        // Kill as soon as a save is seen under way (or, now and then, at any point of the loop).
        if (round % 5 != 4) {
            // Busy-waits until a temporary appears or the deadline passes, so that the kill lands
            // during a save.
            while (own_temporaries().empty() && std::chrono::steady_clock::now() < deadline) {}
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 20000));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Ending on a signal shows the child was still saving and did not stop early with exit
        // code 2.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;
        // Leftovers are counted before the reopen, which must then remove them.
        left_behind += own_temporaries().size();

        fw::StoreManager reopened(dir_);
        auto store = reopened.open("settings");
        ASSERT_TRUE(store.ok()) << store.error();
        EXPECT_TRUE(own_temporaries().empty()) << ::testing::PrintToString(listing(dir_));
        auto n = store.value()->get("n");
        ASSERT_TRUE(n.has_value());
        // The payload must end in the same n, so the file holds one save's contents whole and
        // never a mix of two saves.
        EXPECT_EQ(store.value()->get("payload"), fw::Json(payload + std::to_string(n->get<int>())));
    }
    // The kills did land inside saves, so the clean-up had something to do.
    EXPECT_GT(left_behind, 0u);

    // Every decoy must survive all fifteen clean-ups; symlink_status lets the link count even if
    // its target were gone.
    for (const char* kept :
         {".settings.json.tmp-abc", ".settings.json.tmp-Abc1234", ".auth.json.tmp-ABC123", "notes.txt",
          ".settings.json.tmp-Linked"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kept))) << kept;
    }
    if (can_chown) {
        EXPECT_TRUE(fs::exists(dir_ / ".settings.json.tmp-Foreig"));
    }
}

}  // namespace
