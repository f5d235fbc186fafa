/*
 * Tests the clean-up of dated log files and the log folder command against a temporary state
 * folder named by XDG_STATE_HOME. LogFolderTest builds the application's logs folder under that
 * root and calls cleanup_old_logs directly, with a fixed today, a retention in days and optionally
 * an injected remover; it checks which files go, the returned count, the one Info record per
 * deletion and the error texts. LogTasksTest adds an application on the headless backend with a
 * virtual clock, so the clean-up and startup tasks and get_log_directory run as the app runs them
 * and their records are checked by level, target and order. The last test reaches the command from
 * a page through the dispatcher.
 */
#include "support/scoped_test_env.hpp"
#include "commands/logs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/mod.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "utils/log_config.hpp"
#include "shell/startup_tasks.hpp"
#include "support/log_capture.hpp"

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The folder under the state root and the identifier given to the app and to fw::Paths must match,
// so the expected path is root/identifier/logs.
constexpr const char* kIdentifier = "com.tavrin.desktop";

using test::ScopedEnv;

// A temp state folder with the application's log folder in it.
class LogFolderTest : public ::testing::Test {
protected:
    // While this variable is set, the clean-up and the tasks resolve the logs folder inside the
    // temp root, as the path checks below confirm.
    void SetUp() override {
        state_.emplace("XDG_STATE_HOME", root_.string());
        logs_ = root_ / kIdentifier / "logs";
        fs::create_directories(logs_);
    }
    void TearDown() override { state_.reset(); }

    // Creates or overwrites the file with one line, so a name can be set up again in each round.
    void touch(const std::string& name) const { std::ofstream(logs_ / name) << "line\n"; }
    // symlink_status does not follow links, so a link counts as present by itself, even when its
    // target is missing.
    bool present(const std::string& name) const { return fs::exists(fs::symlink_status(logs_ / name)); }

    // Names are built with the same function the code under test uses, so the tests follow its
    // naming scheme.
    static std::string dated(year_month_day date) { return daily_log_file_name(date); }

    // temp_ is declared before root_, so it already exists when root_ is initialised from its
    // path.
    test::TempDir temp_{"tavrin-logs"};
    const fs::path root_ = temp_.path();
    fs::path logs_;
    std::optional<ScopedEnv> state_;
    fw::Paths paths_{kIdentifier};
    test::CapturedLog log_;
};

// The expected fate of one file name under each of the two retentions used below.
struct NameCase {
    std::string name;
    bool deleted_by_30_days;
    bool deleted_by_0_days;
};

// Today is 2025-12-14: the 30-day cut-off is 2025-11-14, the keep-today cut-off 2025-12-14.
const std::vector<NameCase> kNames = {
    {"hey-yix-2025-12-14.log", false, false},
    {"hey-yix-2025-12-13.log", false, true},
    {"hey-yix-2025-11-14.log", false, true},
    {"hey-yix-2025-11-13.log", true, true},
    {"hey-yix-2020-01-01.log", true, true},
    {"hey-yix-2026-01-01.log", false, false},
    {"hey-yix-.log", false, false},
    {"Hey-yix-2020-01-01.log", false, false},
    {"hey-yix-2020-01-01.txt", false, false},
    {"hey-yix-2020-01-01_10-00-00.log", false, false},
    {"hey-yix-2020-13-01.log", false, false},
    {"hey-yix-2021-02-29.log", false, false},
    {"hey-yix-2020-1-01.log", false, false},
    {"hey-yix- 2020-01-01.log", false, false},
    {"hey-yix-2020-01-01.log.log", false, false},
    {"notes.txt", false, false},
};

// In each round every name is written again, so files deleted in the earlier round come back and
// survivors are rewritten. A file dated exactly on the cut-off stays, the day before it goes, and
// future dates stay. Any name that is not exactly the daily pattern is left alone under either
// retention: other case, other extension, a time suffix, an impossible month or leap day, a
// one-digit month, a space or a doubled extension.
TEST_F(LogFolderTest, DeletesOnlyDailyFilesDatedBeforeTheCutOff) {
    const year_month_day today = 2025y / 12 / 14;
    // A retention of 0 puts the cut-off at today, so only today's and later files survive.
    for (const std::uint32_t days : {30u, 0u}) {
        std::set<std::string> expected_deleted;
        for (const auto& entry : kNames) {
            touch(entry.name);
            if (days == 30 ? entry.deleted_by_30_days : entry.deleted_by_0_days) expected_deleted.insert(entry.name);
        }
        // Cleared after the touches, so only this round's clean-up records are compared.
        log_.clear();

        auto deleted = cleanup_old_logs(paths_, days, today);

        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_EQ(deleted.value(), expected_deleted.size()) << "retention " << days;
        std::set<std::string> logged;
        for (const auto& record : log_.records()) {
            EXPECT_EQ(record.target, "tavrin_app_lib::commands::logs");
            EXPECT_EQ(record.level, fw::log::Level::Info);
            ASSERT_TRUE(record.message.starts_with("Deleted old log file: ")) << record.message;
            // Strips the fixed prefix to get the file name; comparing sets means the order of the
            // folder walk does not matter.
            logged.insert(record.message.substr(std::string("Deleted old log file: ").size()));
        }
        EXPECT_EQ(logged, expected_deleted);
        for (const auto& entry : kNames) {
            EXPECT_EQ(present(entry.name), expected_deleted.count(entry.name) == 0)
                << entry.name << " with retention " << days;
        }
    }
}

// Only regular files are deleted, even when the name and date qualify under a retention of 0: a
// folder, a link to a file outside the folder and a dangling link all stay, and the link's target
// is untouched.
TEST_F(LogFolderTest, NeverTouchesFoldersOrLinksWithADailyName) {
    fs::create_directory(logs_ / "hey-yix-2020-01-01.log");
    const fs::path target = root_ / "elsewhere.log";
    std::ofstream(target) << "keep\n";
    fs::create_symlink(target, logs_ / "hey-yix-2020-01-02.log");
    fs::create_symlink(root_ / "dangling", logs_ / "hey-yix-2020-01-03.log");

    auto deleted = cleanup_old_logs(paths_, 0, 2025y / 12 / 14);

    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted.value(), 0u);
    EXPECT_TRUE(fs::is_directory(logs_ / "hey-yix-2020-01-01.log"));
    EXPECT_TRUE(fs::is_symlink(logs_ / "hey-yix-2020-01-02.log"));
    EXPECT_TRUE(fs::is_symlink(logs_ / "hey-yix-2020-01-03.log"));
    EXPECT_TRUE(fs::exists(target));
}

struct CutOffCase {
    year_month_day today;
    std::uint32_t days;
    year_month_day kept;     // the cut-off date itself stays
    year_month_day deleted;  // the day before it goes
};

// The cut-off is today minus the retention in calendar days. Each case writes a file on the
// cut-off and one on the day before, and expects exactly one deletion. The cases cover going back
// across a month end, a year end, and into a leap day, including a 365-day step back across a leap
// year.
TEST_F(LogFolderTest, CutOffIsCalendarArithmeticAcrossMonthsYearsAndLeapDays) {
    const std::vector<CutOffCase> cases = {
        {2025y / 12 / 14, 30, 2025y / 11 / 14, 2025y / 11 / 13},
        {2025y / 1 / 10, 30, 2024y / 12 / 11, 2024y / 12 / 10},
        {2024y / 3 / 1, 1, 2024y / 2 / 29, 2024y / 2 / 28},
        {2025y / 3 / 1, 365, 2024y / 3 / 1, 2024y / 2 / 29},
    };
    for (const auto& c : cases) {
        touch(dated(c.kept));
        touch(dated(c.deleted));
        auto deleted = cleanup_old_logs(paths_, c.days, c.today);
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_EQ(deleted.value(), 1u);
        EXPECT_TRUE(present(dated(c.kept))) << dated(c.kept);
        EXPECT_FALSE(present(dated(c.deleted))) << dated(c.deleted);
        // The older file is already gone; removing the kept one empties the folder, so the next
        // case again expects exactly one deletion.
        fs::remove(logs_ / dated(c.kept));
    }
}

// The largest retention must not wrap around: the cut-off falls before even a year-one file name,
// so nothing is deleted.
TEST_F(LogFolderTest, AHugeRetentionDeletesNothing) {
    touch("hey-yix-0001-01-01.log");
    auto deleted = cleanup_old_logs(paths_, UINT32_MAX, 2025y / 12 / 14);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted.value(), 0u);
    EXPECT_TRUE(present("hey-yix-0001-01-01.log"));
}

// A missing folder is not an error, and the clean-up does not create it.
TEST_F(LogFolderTest, AMissingFolderYieldsZero) {
    fs::remove_all(logs_);
    auto deleted = cleanup_old_logs(paths_, 30, 2025y / 12 / 14);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted.value(), 0u);
    EXPECT_FALSE(fs::exists(logs_));
}

// With neither XDG_STATE_HOME nor HOME the folder cannot be resolved. The braces restore both
// variables before the second half, where the logs path is a plain file and reading it fails with
// the system's not-a-directory message.
TEST_F(LogFolderTest, FolderFailuresAreReturnedAsTheirTexts) {
    {
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        auto deleted = cleanup_old_logs(paths_, 30, 2025y / 12 / 14);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "Failed to get log directory: unknown path");
    }
    fs::remove_all(logs_);
    std::ofstream(logs_) << "not a folder";
    auto deleted = cleanup_old_logs(paths_, 30, 2025y / 12 / 14);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(),
              "Failed to read log directory: " + std::make_error_code(std::errc::not_a_directory).message());
}

// Root can delete any file it can reach, so the refusal comes from an injected remover that
// deletes for real until the second old file, which the system then "refuses".
TEST_F(LogFolderTest, AFailedDeletionEndsTheWalkAndEarlierDeletionsStay) {
    const std::vector<std::string> old = {"hey-yix-2020-01-01.log", "hey-yix-2020-01-02.log", "hey-yix-2020-01-03.log"};
    for (const auto& name : old) touch(name);
    touch("hey-yix-2025-12-14.log");

    std::vector<std::string> attempts;
    // Records each call by file name. The second call reports a busy device without deleting
    // anything; every other call goes to the real remover.
    RemoveFile refuse_second = [&](const fs::path& path, std::error_code& error) {
        attempts.push_back(path.filename().string());
        if (attempts.size() == 2) {
            error = std::make_error_code(std::errc::device_or_resource_busy);
            return false;
        }
        return remove_log_file(path, error);
    };

    // The walk stops at the first refused deletion and returns that error. Because the walk order
    // is not fixed, the checks use the names recorded in attempts: the first file stays deleted
    // and logged, the refused one stays, and the third old file was never tried. Today's file is
    // never a candidate.
    auto deleted = cleanup_old_logs(paths_, 0, 2025y / 12 / 14, refuse_second);

    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(),
              "Failed to delete log file: " + std::make_error_code(std::errc::device_or_resource_busy).message());
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_FALSE(present(attempts[0]));
    EXPECT_TRUE(present(attempts[1]));
    for (const auto& name : old) {
        if (name != attempts[0] && name != attempts[1]) {
            EXPECT_TRUE(present(name)) << name;
        }
    }
    EXPECT_TRUE(present("hey-yix-2025-12-14.log"));
    ASSERT_EQ(log_.records().size(), 1u);
    EXPECT_EQ(log_.records()[0].message, "Deleted old log file: " + attempts[0]);
}

// A file that is gone by the time it is removed is skipped without counting or failing, so only
// the second file's removal is counted.
TEST_F(LogFolderTest, AFileAlreadyGoneIsPassedOverUncounted) {
    touch("hey-yix-2020-01-01.log");
    touch("hey-yix-2020-01-02.log");
    bool first = true;
    RemoveFile other_cleanup_was_first = [&](const fs::path& path, std::error_code& error) {
        if (first) {
            first = false;
            fs::remove(path);  // the other clean-up takes it between listing and removal
        }
        return remove_log_file(path, error);
    };
    auto deleted = cleanup_old_logs(paths_, 0, 2025y / 12 / 14, other_cleanup_was_first);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted.value(), 1u);
    EXPECT_FALSE(present("hey-yix-2020-01-01.log"));
    EXPECT_FALSE(present("hey-yix-2020-01-02.log"));
}

// remove_log_file returns true with no error when it removes a file, and false with no error when
// the path is already gone. For a folder it returns false and sets an error, and the folder stays.
TEST(RemoveLogFileTest, ReportsRemovedGoneAndRefused) {
    const test::TempDir temp("tavrin-remove");
    const fs::path& dir = temp.path();
    std::ofstream(dir / "a.log") << "x";
    fs::create_directory(dir / "folder.log");
    std::error_code error;
    EXPECT_TRUE(remove_log_file(dir / "a.log", error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(remove_log_file(dir / "a.log", error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(remove_log_file(dir / "folder.log", error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(fs::is_directory(dir / "folder.log"));
}

// The tasks and the command, through an application on the headless backend.
class LogTasksTest : public LogFolderTest {
protected:
    // The backend pointer is kept before ownership moves into the builder, so later tests can
    // reach its pages. The durations in the expected lines below read 0ms under the virtual clock.
    // The dashboard window is what the dispatcher test invokes commands from.
    void SetUp() override {
        LogFolderTest::SetUp();
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        backend_ = backend.get();
        fw::AppBuilder builder(std::move(backend));
        builder.clock(std::make_shared<fw::VirtualClock>()).invoke_handler(invoke_handler);
        fw::AppContext context;
        context.identifier = kIdentifier;
        fw::WindowOptions dashboard;
        dashboard.label = "dashboard";
        dashboard.url = fw::WebviewUrl::app("index.html");
        context.windows.push_back(dashboard);
        auto built = builder.build(std::move(context));
        // Ends the test before any body runs if the app fails to build.
        ASSERT_TRUE(built) << built.error();
        app_.emplace(std::move(built.value()));
    }
    void TearDown() override {
        app_.reset();
        LogFolderTest::TearDown();
    }

    fw::AppHandle handle() const { return app_->handle(); }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : log_.records()) out.push_back(record.message);
        return out;
    }
    bool has(fw::log::Level level, const std::string& target, const std::string& message) const {
        for (const auto& record : log_.records()) {
            if (record.level == level && record.target == target && record.message == message) return true;
        }
        return false;
    }

    // Uses the real current date, because the tasks compute their own today; days_ago(0) is
    // today's file.
    static year_month_day days_ago(int n) { return year_month_day{sys_days{local_today()} - days{n}}; }

    fw::headless::HeadlessBackend* backend_ = nullptr;
    std::optional<fw::App> app_;
};

constexpr const char* kApp = "tavrin_app_lib";
constexpr const char* kLogger = "tavrin_app_lib::utils::logger";

// With the 30-day retention, files 31, 40 and 400 days old go, while the ones 30 days old and from
// today stay, so three are counted. The app-target summary line appears only when something was
// deleted: the second run logs files_deleted=0 but no summary line.
TEST_F(LogTasksTest, ThirtyDayCleanupReportsItsCount) {
    for (int n : {31, 40, 400, 30, 0}) touch(dated(days_ago(n)));
    log_cleanup_task(handle());
    EXPECT_TRUE(has(fw::log::Level::Info, kLogger, "✅ LOG_CLEANUP COMPLETE in 0ms"));
    EXPECT_TRUE(has(fw::log::Level::Debug, kLogger, "Log cleanup complete | files_deleted=3"));
    EXPECT_TRUE(has(fw::log::Level::Info, kApp, "🧹 Cleaned up 3 old log files"));
    EXPECT_TRUE(present(dated(days_ago(30))));
    EXPECT_TRUE(present(dated(days_ago(0))));

    log_.clear();
    log_cleanup_task(handle());
    EXPECT_TRUE(has(fw::log::Level::Debug, kLogger, "Log cleanup complete | files_deleted=0"));
    for (const auto& message : messages()) EXPECT_EQ(message.find("🧹"), std::string::npos) << message;
}

// The keep-today task removes the two earlier files; a second run with nothing left to delete
// writes no "Cleaned up" line.
TEST_F(LogTasksTest, KeepTodayCleanupLeavesOnlyTodaysFile) {
    for (int n : {1, 2, 0}) touch(dated(days_ago(n)));
    old_log_cleanup_task(handle());
    EXPECT_TRUE(has(fw::log::Level::Info, kApp, "Cleaned up 2 old log files (keeping only today)"));
    EXPECT_TRUE(present(dated(days_ago(0))));
    EXPECT_FALSE(present(dated(days_ago(1))));

    log_.clear();
    old_log_cleanup_task(handle());
    for (const auto& message : messages()) EXPECT_EQ(message.find("Cleaned up"), std::string::npos) << message;
}

// Neither task surfaces the failure except as records. The 30-day task writes three, in this
// order: an Error line, a Debug context line with the retention, and a Warn line at the app
// target. The keep-today task writes a single Warn line with an added sentence.
TEST_F(LogTasksTest, FailuresBecomeLogLinesOnly) {
    fs::remove_all(logs_);
    std::ofstream(logs_) << "not a folder";
    const std::string error =
        "Failed to read log directory: " + std::make_error_code(std::errc::not_a_directory).message();

    log_cleanup_task(handle());
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"❌ LOG_CLEANUP FAILED: " + error, "Log cleanup failed | retention_days=30",
                                        "Failed to clean up old logs: " + error}));
    EXPECT_TRUE(has(fw::log::Level::Error, kLogger, "❌ LOG_CLEANUP FAILED: " + error));
    EXPECT_TRUE(has(fw::log::Level::Debug, kLogger, "Log cleanup failed | retention_days=30"));
    EXPECT_TRUE(has(fw::log::Level::Warn, kApp, "Failed to clean up old logs: " + error));

    log_.clear();
    old_log_cleanup_task(handle());
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Failed to clean up old logs: " + error + ". App will continue normally."}));
    EXPECT_TRUE(
        has(fw::log::Level::Warn, kApp, "Failed to clean up old logs: " + error + ". App will continue normally."));
}

// Five records in a fixed order: start, Debug stage, complete, Debug status, and the app-target
// summary.
TEST_F(LogTasksTest, StartupChecksWriteTheirLinesInOrder) {
    startup_checks_task(handle());
    const auto records = log_.records();
    ASSERT_EQ(records.size(), 5u);
    const std::vector<std::tuple<fw::log::Level, std::string, std::string>> expected = {
        {fw::log::Level::Info, kLogger, "🚀 STARTUP_CHECKS STARTING"},
        {fw::log::Level::Debug, kLogger, "Running startup checks | stage=comprehensive_validation"},
        {fw::log::Level::Info, kLogger, "✅ STARTUP_CHECKS COMPLETE in 0ms"},
        {fw::log::Level::Debug, kLogger, "Startup checks complete | status=all_checks_completed"},
        {fw::log::Level::Info, kApp, "✅ Startup checks COMPLETED in 0ms"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].level, std::get<0>(expected[i])) << i;
        EXPECT_EQ(records[i].target, std::get<1>(expected[i])) << i;
        EXPECT_EQ(records[i].message, std::get<2>(expected[i])) << i;
    }
}

// The path is computed without creating the folder; with neither variable set it fails with the
// same text as the clean-up.
TEST_F(LogTasksTest, LogDirectoryIsComputedNotCreated) {
    fs::remove_all(logs_);
    auto folder = get_log_directory(handle());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder.value(), logs_.string());
    EXPECT_FALSE(fs::exists(logs_));

    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto failed = get_log_directory(handle());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to get log directory: unknown path");
}

// The literal is split because a hex escape takes every following hex digit, and "a" and "e" are
// hex digits. The invalid byte is replaced in the returned string by the bytes in the expected
// path, and the rest of the path is kept.
TEST_F(LogTasksTest, NonUtf8PathCharactersAreReplaced) {
    ScopedEnv state("XDG_STATE_HOME", (root_ / "st\xff"
                                               "ate")
                                          .string());
    auto folder = get_log_directory(handle());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder.value(), (root_ /
                               "st\xEF\xBF\xBD"
                               "ate" /
                               kIdentifier / "logs")
                                  .string());
}

TEST_F(LogTasksTest, PagesGetTheFolderThroughTheDispatcher) {
    // After the move app_ holds only a moved-from App, so it is emptied here and TearDown has
    // nothing to release.
    fw::headless::HeadlessRunner runner(std::move(*app_), backend_);
    app_.reset();
    auto page = backend_->page("dashboard");
    ASSERT_TRUE(page);
    // The reply is the path as a JSON string; a command the dispatcher does not know fails with
    // its name in the text.
    auto reply = page->invoke("get_log_directory").get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply.value(), fw::Json(logs_.string()));

    auto unknown = page->invoke("get_transcription_history").get();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Command get_transcription_history not found");
    runner.stop();
}

}  // namespace
}  // namespace tavrin::commands
