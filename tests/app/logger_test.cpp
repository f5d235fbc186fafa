/*
 * Drives each logger helper once and checks, through a capture of the framework log, every record
 * it writes: its target, its level and its exact text. Each LineCase pairs one call with the
 * records it should produce, in order, so a helper that writes two records is checked in sequence.
 * A separate test installs a memory sink set to Info to show that records below that level are
 * dropped while Trace, which is written at Info, gets through.
 */
#include "utils/logger.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/log.hpp"
#include "support/log_capture.hpp"

namespace tavrin::utils::logger {
namespace {

using fw::log::Level;

// One expected record; a case's lines are compared by index with the captured records.
struct Line {
    Level level;
    std::string message;
};

// The name becomes the test's suffix through the generator at the end of the instantiation, so it
// must be unique and a valid test name.
struct LineCase {
    std::string name;
    std::function<void()> call;
    std::vector<Line> lines;
};

// Each test gets its own log_, which gathers the records written by that test's call.
class LoggerTest : public ::testing::TestWithParam<LineCase> {
protected:
    test::CapturedLog log_;
};

// The count is asserted first, so indexing lines[i] in the loop stays within range.
TEST_P(LoggerTest, WritesTheLineWithItsLevelAndTarget) {
    GetParam().call();
    const auto records = log_.records();
    ASSERT_EQ(records.size(), GetParam().lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Every helper writes under this one target, whatever its level.
        EXPECT_EQ(records[i].target, "tavrin_app_lib::utils::logger");
        EXPECT_EQ(records[i].level, GetParam().lines[i].level) << "record " << i;
        EXPECT_EQ(records[i].message, GetParam().lines[i].message) << "record " << i;
    }
}

// The cases pin down the formatting rules: operation names keep their case, failures are written
// at Error, and a performance line without details still ends in a blank after the milliseconds.
// File sizes are bytes divided by 1024 and rounded down, so 2047 gives 1KB and 1023 gives 0KB. The
// file operation's name is upper-cased, and a failed file operation adds a second, Error record
// holding the error text.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoggerTest,
    ::testing::Values(
        LineCase{"lifecycle",
                 [] { log_lifecycle("APPLICATION_START", "1.0.3"); },
                 {{Level::Info, "🚀 LIFECYCLE APPLICATION_START - Version: 1.0.3"}}},
        LineCase{"start", [] { log_operation_start("ENV_FILE_LOAD"); }, {{Level::Info, "🚀 ENV_FILE_LOAD STARTING"}}},
        LineCase{"complete",
                 [] { log_operation_complete("LOG_CLEANUP", 1234); },
                 {{Level::Info, "✅ LOG_CLEANUP COMPLETE in 1234ms"}}},
        LineCase{"failed",
                 [] { log_operation_failed("APPLICATION_BUILD", "no display"); },
                 {{Level::Error, "❌ APPLICATION_BUILD FAILED: no display"}}},
        LineCase{"performance_without_details_keeps_the_blank",
                 [] { log_performance("APP_SETUP_COMPLETE", 17); },
                 {{Level::Info, "⚡ PERF: APP_SETUP_COMPLETE took 17ms "}}},
        LineCase{"performance_with_details",
                 [] { log_performance("ENCODE", 3, "frames=12"); },
                 {{Level::Info, "⚡ PERF: ENCODE took 3ms frames=12"}}},
        LineCase{"context_empty_has_no_separator",
                 [] { log_with_context(LogLevel::Info, "Just this", {}); },
                 {{Level::Info, "Just this"}}},
        LineCase{"context_pairs_in_order",
                 [] {
                     // Context pairs follow the message after " | ", each written as key=value,
                     // joined by ", " and kept in the order given; with no pairs, as in the case
                     // above, the separator is left out.
                     log_with_context(LogLevel::Error, "Application build failed",
                                      {{"stage", "application_build"}, {"total_startup_time_ms", "12"}});
                 },
                 {{Level::Error, "Application build failed | stage=application_build, total_startup_time_ms=12"}}},
        LineCase{"context_warn",
                 [] {
                     // Warn and Debug keep their own levels; only Trace, in the case below, is
                     // written at Info.
                     log_with_context(LogLevel::Warn, "w", {{"k", "v"}});
                 },
                 {{Level::Warn, "w | k=v"}}},
        LineCase{"context_debug",
                 [] {
                     log_with_context(LogLevel::Debug, "d", {{"k", "v"}});
                 },
                 {{Level::Debug, "d | k=v"}}},
        LineCase{"context_level_5_is_written_at_info",
                 [] { log_with_context(LogLevel::Trace, "t", {}); },
                 {{Level::Info, "t"}}},
        LineCase{"file_operation_upper_cases_and_rounds_size_down",
                 [] { log_file_operation("load", "/home/ann/.env", true, 2047); },
                 {{Level::Info, "✅ FILE LOAD - /home/ann/.env (1KB)"}}},
        LineCase{"file_operation_small_size",
                 [] { log_file_operation("save", "/x", true, 1023); },
                 {{Level::Info, "✅ FILE SAVE - /x (0KB)"}}},
        LineCase{"file_operation_without_size",
                 [] { log_file_operation("LOAD", "/x/.env", true); },
                 {{Level::Info, "✅ FILE LOAD - /x/.env"}}},
        LineCase{"file_operation_failure_adds_error_record",
                 [] { log_file_operation("write", "/ro/file", false, std::nullopt, "Permission denied"); },
                 {{Level::Info, "❌ FILE WRITE - /ro/file"}, {Level::Error, "   ❌ Error: Permission denied"}}},
        LineCase{"state_change_valid",
                 [] { log_state_change("recording", "Idle", "Starting", true); },
                 {{Level::Info, "🔄 STATE [recording]: Idle → Starting (✅ VALID)"}}},
        LineCase{"state_change_invalid_with_context",
                 [] {
                     // A non-empty context adds a second Info record with the pairs as a quoted
                     // object in the given order; the quote and newline inside the value come out
                     // escaped as \" and \n. An empty ContextPairs, in the next case, gives no
                     // second record.
                     log_state_change("recording", "Idle", "Stopping", false,
                                      ContextPairs{{"reason", "say \"hi\"\n"}, {"n", "2"}});
                 },
                 {{Level::Info, "🔄 STATE [recording]: Idle → Stopping (\xE2\x9A\xA0\xEF\xB8\x8F  INVALID)"},
                  {Level::Info, "   📋 State Context: {\"reason\": \"say \\\"hi\\\"\\n\", \"n\": \"2\"}"}}},
        LineCase{"state_change_empty_context_has_no_second_record",
                 [] { log_state_change("c", "A", "B", true, ContextPairs{}); },
                 {{Level::Info, "🔄 STATE [c]: A → B (✅ VALID)"}}}),
    [](const auto& test_case) { return test_case.param.name; });

// The sink's Info threshold drops the Debug record, while the Trace record is written at Info and
// kept, so exactly one record remains.
TEST(LoggerLevelTest, RecordsBelowTheConfiguredLevelAreNotWritten) {
    auto sink = std::make_shared<fw::log::MemorySink>(Level::Info);
    fw::log::set_sink(sink);
    log_with_context(LogLevel::Debug, "hidden", {{"k", "v"}});
    log_with_context(LogLevel::Trace, "shown", {});
    // The sink is removed before any assertion can end the test, so no later test writes into it.
    fw::log::set_sink(nullptr);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "shown");
}

}  // namespace
}  // namespace tavrin::utils::logger
