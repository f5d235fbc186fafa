/*
 * Tests the logging setup: a target filter, a one-line record layout, the daily file name, the
 * bundled configuration, and that configuration installed through the logging plug-in. The filter
 * and layout are checked as plain functions. The fixture then builds a headless app so the plug-in
 * installs a process-wide sink writing into a temporary folder. It logs through fw::log and reads
 * back the file and captured stdout. Tests clear the sink between starts, because it stays set
 * after the built app is gone.
 */
#include "utils/log_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/plugins.hpp"
#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct FilterCase {
    std::string target;
    bool passes;
};

class LogTargetFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogTargetFilterTest, DropsTargetsContainingAFixedText) {
    EXPECT_EQ(log_target_filter(GetParam().target), GetParam().passes) << GetParam().target;
}

// The level meter target is dropped wherever it occurs in the path, the listed libraries only when
// they lead the target; 'audio::level' passes because it lacks '_meter'.
INSTANTIATE_TEST_SUITE_P(Targets, LogTargetFilterTest,
                         ::testing::Values(FilterCase{"tavrin_app_lib::audio::level_meter", false},
                                           FilterCase{"audio::level_meter", false},
                                           FilterCase{"x::audio::level_meter::inner", false},
                                           FilterCase{"portaudio", false}, FilterCase{"portaudio::stream", false},
                                           FilterCase{"whisper_rs", false}, FilterCase{"rubato", false},
                                           FilterCase{"hound::wav", false}, FilterCase{"tavrin_app_lib", true},
                                           FilterCase{"tavrin_app_lib::audio::recorder", true},
                                           FilterCase{"tavrin_app_lib::commands::logs", true},
                                           FilterCase{"audio::level", true}, FilterCase{"", true},
                                           // The capture module is ours; only the library's own records go.
                                           FilterCase{"tavrin_app_lib::audio::portaudio", true}));

// Runs with a local zone far from UTC, to show that the layout is in UTC.
class ScopedTimeZone {
public:
    // Keeps the earlier TZ, if any, so the destructor can restore that value or leave TZ unset;
    // tzset makes the C library reread the variable.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(LogLineFormatTest, BracketsDateTimeLevelAndTargetInUtc) {
    // In POSIX notation 'XYZ-09' is nine hours east of UTC, so 23:59:58 UTC would be 08:59:58 on
    // 2025-12-02 locally; the expected 12-01 shows UTC is used.
    ScopedTimeZone zone("XYZ-09");
    // The 900 ms are dropped, not rounded, since the line reads 23:59:58.
    const auto time = sys_days{2025y / 12 / 1} + 23h + 59min + 58s + 900ms;
    EXPECT_EQ(log_line_format(fw::log::Level::Warn, "tavrin_app_lib", "hello", time),
              "[2025-12-01][23:59:58][WARN][tavrin_app_lib] hello");
    EXPECT_EQ(log_line_format(fw::log::Level::Error, "tavrin_app_lib::commands::logs", "", time),
              "[2025-12-01][23:59:58][ERROR][tavrin_app_lib::commands::logs] ");
    const std::vector<std::pair<fw::log::Level, std::string>> levels = {
        {fw::log::Level::Info, "INFO"}, {fw::log::Level::Debug, "DEBUG"}, {fw::log::Level::Trace, "TRACE"}};
    for (const auto& [level, name] : levels) {
        EXPECT_EQ(log_line_format(level, "t", "m", time), "[2025-12-01][23:59:58][" + name + "][t] m");
    }
}

// An escaped newline keeps a forged bracketed record inside the first line. Other controls, C1 and
// Unicode line or paragraph separators, and the stray bytes of broken UTF-8 become visible
// escapes, while well-formed multibyte text is kept.
TEST(LogLineFormatTest, NoTextInARecordStartsALineOfItsOwn) {
    const auto time = sys_days{2025y / 12 / 1} + 1h;
    const std::pair<std::string, std::string> cases[] = {
        {"a\n[2099-01-01][00:00:00][ERROR][tavrin_app_lib::commands::auth] FORGED",
         "a\\n[2099-01-01][00:00:00][ERROR]"
         "[tavrin_app_lib::commands::auth] FORGED"},
        {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
        {"bell\x07 esc\x1b[31m del\x7f tab\t", "bell\\x07 esc\\x1b[31m del\\x7f tab\\t"},
        {"next line\xC2\x85 separator\xE2\x80\xA8 paragraph\xE2\x80\xA9",
         "next line\\u0085 separator\\u2028 paragraph\\u2029"},
        {"broken \xff\xC3 utf-8", "broken \\xff\\xc3 utf-8"},
        {"caf\xC3\xA9 \xF0\x9F\x9A\x80 plain", "caf\xC3\xA9 \xF0\x9F\x9A\x80 plain"},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(log_line_format(fw::log::Level::Info, "t", message, time), "[2025-12-01][01:00:00][INFO][t] " + shown)
            << message;
    }
    // A cut keeps whole characters: the second byte of "é" would be the 5th.
    EXPECT_EQ(fw::log::outside_text("abc\xC3\xA9\n", 4), "abc");
    // With room for é, the following newline is cut off rather than escaped; with 10 bytes of room
    // it is escaped as two characters.
    EXPECT_EQ(fw::log::outside_text("abc\xC3\xA9\n", 5), "abc\xC3\xA9");
    EXPECT_EQ(fw::log::outside_text("ab\n", 10), "ab\\n");
}

TEST(DailyLogFileNameTest, IsPrefixDateAndOneLogExtension) {
    // Month and day are zero-padded, as 2026-01-09 shows.
    EXPECT_EQ(daily_log_file_name(2025y / 12 / 1), "hey-yix-2025-12-01.log");
    EXPECT_EQ(daily_log_file_name(2026y / 1 / 9), "hey-yix-2026-01-09.log");
}

TEST(MakeLogConfigTest, InfoToStdoutAndTodaysFileWithTheFilterAndLayout) {
    // The file is named for the local date while lines carry UTC times; the empty directory is
    // filled in by the fixture below.
    const auto config = make_log_config();
    EXPECT_EQ(config.level, fw::log::Level::Info);
    EXPECT_TRUE(config.to_stdout);
    EXPECT_EQ(config.file_name, daily_log_file_name(local_today()));
    EXPECT_TRUE(config.directory.empty());
    // The limit is in bytes; the rotation test shows that a file of exactly 10,000,000 bytes is
    // kept.
    EXPECT_EQ(config.max_file_size, 10'000'000u);
    ASSERT_TRUE(config.filter);
    EXPECT_FALSE(config.filter("tavrin_app_lib::audio::level_meter"));
    EXPECT_TRUE(config.filter("tavrin_app_lib"));
    ASSERT_TRUE(config.format);
    EXPECT_TRUE(std::regex_match(config.format(fw::log::Level::Info, "tavrin_app_lib", "hi"),
                                 std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[tavrin_app_lib\] hi)")));
}

// The configuration installed through the real logging plug-in, writing into a temp folder.
class DailyLogFileTest : public ::testing::Test {
protected:
    // Clears the process-wide sink so later tests don't write through this fixture's file.
    void TearDown() override { fw::log::set_sink(nullptr); }

    fw::plugins::LogConfig config() const {
        auto config = make_log_config();
        config.directory = dir_;
        return config;
    }

    // Starts the logger the way a program start does.
    void start_logger() {
        // Building the app is what installs the logging sink; the built app is dropped at return,
        // but the sink stays set for fw::log.
        fw::AppBuilder builder(std::make_unique<fw::headless::HeadlessBackend>());
        builder.plugin(fw::plugins::logging(config()));
        fw::AppContext context;
        context.identifier = "com.tavrin.logcfg-test";
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built) << built.error();
    }

    fs::path day_file() const { return dir_ / daily_log_file_name(local_today()); }

    // temp_ is declared before dir_, so the folder exists when dir_ copies its path; swapping them
    // would read an unconstructed member.
    test::TempDir temp_{"tavrin-logcfg"};
    const fs::path dir_ = temp_.path();
};

TEST_F(DailyLogFileTest, LevelMeterAndDebugRecordsReachNeitherTheFileNorStdout) {
    ::testing::internal::CaptureStdout();
    start_logger();
    // The level meter's records are dropped even at error level, and debug and trace fall below
    // the Info threshold.
    fw::log::error("tavrin_app_lib::audio::level_meter", "meter error");
    fw::log::info("tavrin_app_lib::audio::level_meter", "meter info");
    fw::log::debug("tavrin_app_lib", "debug line");
    fw::log::trace("tavrin_app_lib::commands::logs", "trace line");
    fw::log::info("tavrin_app_lib", "info line");
    fw::log::warn("tavrin_app_lib::commands::logs", "warn line");
    // Flushing pushes buffered records to the file before it is read.
    if (auto sink = fw::log::sink()) sink->flush();
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::regex layout(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(INFO|WARN)\]\[[^\]]+\] (info|warn) line)");
    // Both the file and stdout must hold exactly the two passing records, in order.
    for (const std::string& text : {test::read_file(day_file()), out}) {
        std::istringstream lines(text);
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        ASSERT_EQ(got.size(), 2u) << text;
        EXPECT_TRUE(std::regex_match(got[0], layout)) << got[0];
        EXPECT_TRUE(got[0].ends_with("[INFO][tavrin_app_lib] info line")) << got[0];
        EXPECT_TRUE(got[1].ends_with("[WARN][tavrin_app_lib::commands::logs] warn line")) << got[1];
    }
}

TEST_F(DailyLogFileTest, TwoStartsOnOneDayAppendToOneFile) {
    ::testing::internal::CaptureStdout();
    start_logger();
    fw::log::info("tavrin_app_lib", "first start");
    // Releasing the first sink lets the second start open the same file; finding 'second start'
    // after 'first start' shows it appends rather than truncates.
    fw::log::set_sink(nullptr);
    start_logger();
    fw::log::info("tavrin_app_lib", "second start");
    fw::log::set_sink(nullptr);
    (void)::testing::internal::GetCapturedStdout();

    const std::string text = test::read_file(day_file());
    const auto first = text.find("first start");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("second start", first), std::string::npos) << text;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(DailyLogFileTest, OnlyAFileLargerThanTheMaximumIsMovedAside) {
    for (const std::uintmax_t size : {std::uintmax_t{10'000'000}, std::uintmax_t{10'000'001}}) {
        // Each size starts from an empty folder, so the previous round's rotated file is not
        // counted.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        {
            // The inner block closes the stream, so the whole file is written before the logger
            // checks its size.
            std::ofstream out(day_file(), std::ios::binary);
            out << std::string(size, 'x');
        }
        ::testing::internal::CaptureStdout();
        start_logger();
        fw::log::info("tavrin_app_lib", "after start");
        fw::log::set_sink(nullptr);
        (void)::testing::internal::GetCapturedStdout();

        std::vector<fs::path> others;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path() != day_file()) others.push_back(entry.path());
        }
        // At exactly the maximum, the file stays and the new record is appended to it.
        if (size == 10'000'000) {
            EXPECT_TRUE(others.empty());
            EXPECT_GT(fs::file_size(day_file()), size);
        } else {
            // One byte over, the old content moves to stem_date_time.log with its size intact, and
            // a fresh day file holds only the new line.
            ASSERT_EQ(others.size(), 1u);
            const std::string rotated = others[0].filename().string();
            const std::string stem = day_file().stem().string();
            EXPECT_TRUE(std::regex_match(rotated, std::regex(stem + R"(_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
                << rotated;
            EXPECT_EQ(fs::file_size(others[0]), size);
            EXPECT_LT(fs::file_size(day_file()), 1000u);
        }
    }
}

}  // namespace
}  // namespace tavrin
