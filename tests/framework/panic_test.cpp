/*
 * Tests the panic module: how panic_info_from_current_exception turns the exception in flight into
 * a PanicInfo record, how catch_panic turns a throw into a failed status and passes the record to
 * the installed hook, and how report_panic writes a fixed standard-error layout when no hook is
 * set. The hook is process-wide state, so each test that installs one clears it again, and the
 * hook fixture does so in TearDown.
 */
#include "framework/panic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// One parametrised row: raise throws the payload, message is the text the record should extract
// (nullopt when there is none), and has_location says whether a source location is expected, which
// only the fw::panic row gives.
struct PayloadCase {
    std::string name;
    std::function<void()> raise;
    std::optional<std::string> message;
    bool has_location;
};

// Lets gtest print a parameter by its name instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const PayloadCase& c) { return out << c.name; }

// A thrown type with no text, for payloads the record cannot read a message from.
struct NotAText {
    int code;
};

class PanicPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PanicPayloadTest, TheRecordCarriesTheTextOfTheExceptionBeingHandled) {
    const auto& c = GetParam();
    try {
        c.raise();
        FAIL() << "nothing was thrown";
    } catch (...) {
        const auto info = fw::panic_info_from_current_exception("worker");
        EXPECT_EQ(info.message, c.message);
        EXPECT_EQ(info.location.has_value(), c.has_location);
        EXPECT_EQ(info.thread, "worker");
    }
}

// Text is expected from fw::panic, std::exception subclasses, std::string and string literals,
// while an int or a plain struct gives no message; the last lambda names each generated test after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PanicPayloadTest,
    ::testing::Values(PayloadCase{"Panic", [] { fw::panic("raised on purpose"); }, "raised on purpose", true},
                      PayloadCase{"StdException", [] { throw std::runtime_error("a runtime error"); },
                                  "a runtime error", false},
                      PayloadCase{"LogicError", [] { throw std::out_of_range("index 7"); }, "index 7", false},
                      PayloadCase{"OwnedText", [] { throw std::string("an owned text"); }, "an owned text", false},
                      PayloadCase{"FixedText", [] { throw "a fixed text"; }, "a fixed text", false},
                      PayloadCase{"Integer", [] { throw 42; }, std::nullopt, false},
                      PayloadCase{"Record", [] { throw NotAText{7}; }, std::nullopt, false}),
    [](const auto& tested) { return tested.param.name; });

// With no active exception, the message and location both stay empty and nothing fails.
TEST(PanicTest, OutsideACatchBlockTheRecordIsEmpty) {
    const auto info = fw::panic_info_from_current_exception();
    EXPECT_EQ(info.message, std::nullopt);
    EXPECT_EQ(info.location, std::nullopt);
}

class PanicHookTest : public ::testing::Test {
protected:
    // The hook captures this, so TearDown must clear it before the fixture is destroyed, or a
    // later report would reach a destroyed fixture.
    void SetUp() override {
        fw::set_panic_hook([this](const fw::PanicInfo& info) { reports.push_back(info); });
    }
    void TearDown() override { fw::clear_panic_hook(); }
    std::vector<fw::PanicInfo> reports;
};

TEST_F(PanicHookTest, TheHookReceivesTheSourceLocationOfPanic) {
    unsigned expected_line = 0;
    const auto status = fw::catch_panic(
        [&] {
            // The +1 points at the fw::panic call on the next line, so the two lines must stay
            // adjacent for the final check.
            expected_line = std::source_location::current().line() + 1;
            fw::panic("shortcut table corrupt");
        },
        "setup");

    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "shortcut table corrupt");
    ASSERT_EQ(reports.size(), 1u);
    const auto& info = reports[0];
    EXPECT_EQ(info.message, "shortcut table corrupt");
    EXPECT_EQ(info.thread, "setup");
    ASSERT_TRUE(info.location.has_value());
    // Only the file name is compared, because the full path recorded by the compiler is not fixed.
    EXPECT_EQ(std::filesystem::path(info.location->file).filename(), "panic_test.cpp");
    EXPECT_EQ(info.location->line, expected_line);
    EXPECT_GT(info.location->column, 0u);
}

TEST_F(PanicHookTest, CatchPanicNamesAPayloadThatIsNotAText) {
    // The status falls back to a fixed phrase when no message can be extracted, while the hook
    // still gets a record with no message.
    const auto status = fw::catch_panic([] { throw NotAText{3}; });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Unknown panic payload");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, std::nullopt);
}

// A body that returns normally gives an ok status and never calls the hook.
TEST_F(PanicHookTest, CatchPanicLetsASuccessThrough) {
    bool ran = false;
    EXPECT_TRUE(fw::catch_panic([&] { ran = true; }).ok());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(reports.empty());
}

TEST(PanicReportTest, WithoutAHookTheDefaultReportGoesToStandardError) {
    // Clears any hook left by earlier tests, so the default report is the one written.
    fw::clear_panic_hook();
    fw::PanicInfo info;
    info.message = "stream closed";
    info.location = fw::PanicLocation{"src/audio/recorder.cpp", 120, 9};
    info.thread = "capture";
    ::testing::internal::CaptureStderr();
    fw::report_panic(info);
    const auto written = ::testing::internal::GetCapturedStderr();
    // Layout: quoted thread name, file:line:column, a colon and newline, then the message and a
    // newline.
    EXPECT_EQ(written, "thread 'capture' panicked at src/audio/recorder.cpp:120:9:\nstream closed\n");
}

TEST(PanicReportTest, ClearingTheHookBringsBackTheDefaultReport) {
    std::atomic<int> hooked{0};
    fw::set_panic_hook([&](const fw::PanicInfo&) { ++hooked; });
    // An empty record reaches the hook once; after clearing, the same record prints placeholders
    // for the missing thread, location and message.
    fw::report_panic(fw::PanicInfo{});
    fw::clear_panic_hook();
    ::testing::internal::CaptureStderr();
    fw::report_panic(fw::PanicInfo{});
    const auto written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(written, "thread '<unnamed>' panicked at unknown location:\nUnknown panic payload\n");
}

// Four threads each panic 50 times, so 4 × 50 = 200 hook calls are expected; the inner block joins
// the jthreads as it closes, so every call is counted before the check.
TEST(PanicReportTest, SimultaneousPanicsAllReachTheHook) {
    std::atomic<int> hooked{0};
    fw::set_panic_hook([&](const fw::PanicInfo&) { ++hooked; });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 50; ++i) {
                    (void)fw::catch_panic([] { fw::panic("again"); });
                }
            });
        }
    }
    // Cleared by hand because this test has no fixture TearDown.
    fw::clear_panic_hook();
    EXPECT_EQ(hooked, 200);
}

}  // namespace
