/*
 * Runs the panic hook and checks its three outputs: three error records in the log, one line on
 * stderr, and a three-line crash file in the crash folder. It also checks the one-line dump of
 * panic info, how the crash folder is chosen from HOME or USERPROFILE, and the local time text
 * written to the file. The panic cases are parameterised, and each carries the location and
 * message text the hook is expected to print. Scoped guards restore the environment, and fixture
 * teardowns clear the hook or the log sink, so each case starts from the same state.
 */
#include "support/scoped_test_env.hpp"
#include "support/file_text.hpp"
#include "panic_hook.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "support/log_capture.hpp"

namespace tavrin {
namespace {

using tavrin::test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono;

using test::ScopedEnv;

// Splits with getline, so a trailing newline adds no empty last line: "a\nb\nc" and "a\nb\nc\n"
// both give three lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// name becomes the test's suffix; location and message are the texts the hook must derive from
// info.
struct PanicCase {
    std::string name;
    fw::PanicInfo info;
    std::string location;
    std::string message;
};

// Each case gets its own temporary folder as HOME and captures log records from construction;
// TearDown removes the hook so that no later test inherits it.
class AppPanicHookTest : public ::testing::TestWithParam<PanicCase> {
protected:
    void TearDown() override { fw::clear_panic_hook(); }
    test::TempDir temp_{"tavrin-panic"};
    const fs::path home_ = temp_.path();
    test::CapturedLog log_;
};

TEST_P(AppPanicHookTest, LogsPrintsAndWritesTheCrashFile) {
    const auto& param = GetParam();
    ScopedEnv home("HOME", home_.string());

    ::testing::internal::CaptureStderr();
    panic_hook(param.info);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();

    const auto records = log_.records();
    // The order is fixed: the panic line under the crate target, then the failure line and the
    // detail line under the logger target.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, fw::log::Level::Error);
    EXPECT_EQ(records[0].target, "tavrin_app_lib");
    EXPECT_EQ(records[0].message, "💥 CRITICAL PANIC at " + param.location + ": " + param.message);
    EXPECT_EQ(records[1].level, fw::log::Level::Error);
    EXPECT_EQ(records[1].target, "tavrin_app_lib::utils::logger");
    EXPECT_EQ(records[1].message, "❌ PANIC FAILED: Application panic occurred");
    EXPECT_EQ(records[2].level, fw::log::Level::Error);
    EXPECT_EQ(records[2].target, "tavrin_app_lib::utils::logger");
    EXPECT_EQ(records[2].message, "Panic details | panic_location=" + param.location +
                                      ", panic_message=" + param.message + ", severity=critical");

    EXPECT_EQ(stderr_text, "Application panic at " + param.location + ": " + param.message + "\n");

    const std::string crash = read_file(home_ / ".hey_yix_crash.log");
    ASSERT_FALSE(crash.empty());
    // This is checked separately because split_lines would hide a trailing newline.
    EXPECT_NE(crash.back(), '\n');
    const auto lines = split_lines(crash);
    ASSERT_EQ(lines.size(), 3u) << crash;
    EXPECT_EQ(lines[0], "Panic at " + param.location + ": " + param.message);
    EXPECT_EQ(lines[1], "Full info: " + panic_info_dump(param.info));
    // The time line is local ISO 8601 with an offset; a fraction, when present, has 3, 6 or 9
    // digits.
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)")))
        << lines[2];
}

// The location prints as "src/audio/recorder.cpp:120:17", which is file, line and column joined by
// colons.
fw::PanicInfo text_panic() {
    fw::PanicInfo info;
    info.message = "index out of range";
    info.location = fw::PanicLocation{"src/audio/recorder.cpp", 120, 17};
    info.thread = "capture";
    return info;
}

// Has no message and no location, which the hook prints as "Unknown panic payload" and "unknown
// location"; can_unwind false shows up only in the dump.
fw::PanicInfo opaque_panic() {
    fw::PanicInfo info;
    info.thread = "main";
    info.can_unwind = false;
    return info;
}

// The last argument names each instance after PanicCase::name, for example
// Payloads/AppPanicHookTest.LogsPrintsAndWritesTheCrashFile/text_payload.
INSTANTIATE_TEST_SUITE_P(Payloads, AppPanicHookTest,
                         ::testing::Values(PanicCase{"text_payload", text_panic(), "src/audio/recorder.cpp:120:17",
                                                     "index out of range"},
                                           PanicCase{"not_a_text_without_location", opaque_panic(), "unknown location",
                                                     "Unknown panic payload"}),
                         [](const auto& test_case) { return test_case.param.name; });

// The newline in the payload is escaped as \n, so the dump stays on one line; a missing message
// dumps as Any { .. } and a missing location as None.
TEST(PanicInfoDumpTest, IsOneLineWithPayloadLocationThreadAndUnwindFlag) {
    fw::PanicInfo info = text_panic();
    info.message = "two\nlines";
    EXPECT_EQ(panic_info_dump(info),
              "PanicInfo { payload: \"two\\nlines\", location: Location { file: \"src/audio/recorder.cpp\", line: 120, "
              "col: 17 }, thread: \"capture\", can_unwind: true }");
    EXPECT_EQ(panic_info_dump(opaque_panic()),
              "PanicInfo { payload: Any { .. }, location: None, thread: \"main\", can_unwind: false }");
}

// TearDown resets the log sink to null, because these tests capture the log or install the hook
// while the fixture itself holds no CapturedLog.
class CrashFileFolderTest : public ::testing::Test {
protected:
    void TearDown() override { fw::log::set_sink(nullptr); }
    test::TempDir temp_{"tavrin-panic"};
    const fs::path dir_ = temp_.path();
};

// With HOME unset, crash_file_path uses USERPROFILE, and the hook writes its file there.
TEST_F(CrashFileFolderTest, FallsBackToUserProfileWhenHomeIsUnset) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", dir_.string());
    ASSERT_EQ(crash_file_path(), dir_ / ".hey_yix_crash.log");

    ::testing::internal::CaptureStderr();
    panic_hook(text_panic());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(dir_ / ".hey_yix_crash.log"));
}

// Two passes: HOME unset, and HOME naming a folder that does not exist, with USERPROFILE unset
// both times; the hook still logs three records and prints its stderr line.
TEST_F(CrashFileFolderTest, WithoutAFolderOrWhenUnwritableOnlyTheRecordsAndStderrLineAppear) {
    test::CapturedLog log;
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>((dir_ / "missing").string())}) {
        ScopedEnv home_env("HOME", home);
        ScopedEnv profile("USERPROFILE", std::nullopt);
        // Clearing the log lets each pass count only its own three records.
        log.clear();
        ::testing::internal::CaptureStderr();
        panic_hook(text_panic());
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderr_text, "Application panic at src/audio/recorder.cpp:120:17: index out of range\n");
        EXPECT_EQ(log.records().size(), 3u);
    }
    // The hook does not create the missing folder.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Once installed, the hook receives both report_panic and a panic caught by catch_panic; the file
// holds only the second one, whose location is this test file and whose thread is the name given
// to catch_panic.
TEST_F(CrashFileFolderTest, EachPanicOverwritesTheFileAndTheInstalledHookIsUsed) {
    ScopedEnv home("HOME", dir_.string());
    install_panic_hook();
    ::testing::internal::CaptureStderr();
    fw::report_panic(text_panic());
    (void)fw::catch_panic([] { fw::panic("second failure"); }, "worker");
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    // This fixture's TearDown does not clear the hook, so it is removed here, before the
    // assertions run.
    fw::clear_panic_hook();

    EXPECT_NE(stderr_text.find("Application panic at src/audio/recorder.cpp:120:17: index out of range\n"),
              std::string::npos);
    EXPECT_NE(stderr_text.find(": second failure\n"), std::string::npos);
    const auto lines = split_lines(read_file(dir_ / ".hey_yix_crash.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("Panic at ")) << lines[0];
    EXPECT_NE(lines[0].find("panic_hook_test.cpp:"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": second failure")) << lines[0];
    EXPECT_NE(lines[1].find("thread: \"worker\""), std::string::npos) << lines[1];
}

struct TimeCase {
    std::string name;
    std::string tz;
    system_clock::time_point time;
    std::string text;
};

class CrashTimeTest : public ::testing::TestWithParam<TimeCase> {};

// TZ is saved, set to the case's zone for the single formatting call, then restored or unset
// before the comparison, with tzset after each change.
TEST_P(CrashTimeTest, IsLocalIso8601WithOffsetAndFractionOnlyWhenNotZero) {
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", GetParam().tz.c_str(), 1);
    ::tzset();
    const std::string text = crash_time_text(GetParam().time);
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_EQ(text, GetParam().text);
}

// CET-1 is one hour east of UTC, so 13:03:07 UTC prints as 14:03:07+01:00; XYZ+03:30 is three and
// a half hours west, giving 09:33:07-03:30; the fraction uses the shortest of 3, 6 or 9 digits
// that holds it, and none for a whole second.
const system_clock::time_point kNoon = sys_days{2025y / 12 / 1} + 13h + 3min + 7s;

INSTANTIATE_TEST_SUITE_P(
    Times, CrashTimeTest,
    ::testing::Values(TimeCase{"millis", "CET-1", kNoon + 512ms, "2025-12-01T14:03:07.512+01:00"},
                      TimeCase{"whole_second", "CET-1", kNoon, "2025-12-01T14:03:07+01:00"},
                      TimeCase{"micros", "CET-1", kNoon + 512300us, "2025-12-01T14:03:07.512300+01:00"},
                      TimeCase{"nanos", "CET-1", kNoon + 512300001ns, "2025-12-01T14:03:07.512300001+01:00"},
                      TimeCase{"negative_half_hour_offset", "XYZ+03:30", kNoon + 1ms, "2025-12-01T09:33:07.001-03:30"},
                      TimeCase{"utc_crosses_date", "UTC0", sys_days{2025y / 12 / 31} + 23h + 59min + 59s,
                               "2025-12-31T23:59:59+00:00"}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace tavrin
