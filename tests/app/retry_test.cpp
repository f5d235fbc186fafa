// The retry routine on virtual time: its spacing, its final error, its log lines, an abort
// during a wait, and the one-retry uploads of the transcription task.
#include "services/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/log.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "services/stt_api.hpp"
#include "support/eventually.hpp"
#include "support/fake_stt_server.hpp"
#include "support/log_capture.hpp"

namespace tavrin::services {
namespace {

using namespace std::chrono_literals;
using fw::log::Level;

// A captured log record cut down to its level and text, so expected lines can be compared with the
// defaulted ==.
struct Line {
    Level level;
    std::string message;
    bool operator==(const Line&) const = default;
};

// The runtime uses the fixture's virtual clock, so a wait inside retry_with_backoff ends only when
// the test advances that clock, and each delay can be checked exactly.
class RetryTest : public ::testing::Test {
protected:
    // Keeps only records whose target is kRetryLogTarget, in the order they were captured, so log
    // lines from other parts (the STT client, for one) do not affect the comparisons.
    std::vector<Line> retry_lines() const {
        std::vector<Line> out;
        for (const auto& record : log_.records()) {
            if (record.target == kRetryLogTarget) out.push_back({record.level, record.message});
        }
        return out;
    }

    // A real-time limit for eventually checks, because the task runs on another thread and may be
    // slow to wake on a busy machine.
    static constexpr std::chrono::milliseconds kDeadline = 20s;

    // Moves virtual time on by `step` at each wait of the task, once the wait has begun,
    // and lets the next attempt start before looking again.
    template <class Log>
    void drive(const fw::TaskHandle& task, Log& run, fw::Clock::duration step) {
        // A task that ends without waiting again leaves the loop here, because each failed sleeper
        // poll comes back to this check.
        while (!task.is_finished()) {
            // Polls for up to 20 ms of real time for a sleeper; on timeout it loops, so the finish
            // check runs again instead of advancing time with nobody waiting.
            if (!clock_->wait_for_sleepers(1, 20ms)) continue;
            // The count is taken before advancing, so the check below waits for an attempt made
            // after this wait rather than one already recorded.
            const auto seen = run.attempts();
            clock_->advance(step);
            // Without this, the next pass could find the same wait still registered and advance
            // time a second time for it, skewing the recorded attempt times.
            ASSERT_TRUE(test::eventually([&] { return run.attempts() > seen || task.is_finished(); }, kDeadline));
        }
    }

    // Virtual time since the test began.
    fw::Clock::duration elapsed() const { return clock_->now() - start_; }

    // start_ is declared after clock_ and members initialise in declaration order, so start_ reads
    // the clock that clock_ has already built.
    std::shared_ptr<fw::VirtualClock> clock_ = std::make_shared<fw::VirtualClock>();
    fw::Clock::time_point start_ = clock_->now();
    // The runtime shares the clock, so all of the task's sleeps are in virtual time.
    fw::Runtime runtime_{clock_};
    test::CapturedLog log_;
};

// What a task running the routine saw and returned.
template <class T>
struct AttemptLog {
    // Guards attempt_times, which the task thread appends to while the test thread counts it.
    // result is written only by the task and read after join.
    std::mutex mutex;
    std::vector<fw::Clock::duration> attempt_times;
    std::optional<fw::Result<T>> result;

    void attempt_at(fw::Clock::duration t) {
        std::lock_guard lock(mutex);
        attempt_times.push_back(t);
    }
    std::size_t attempts() {
        std::lock_guard lock(mutex);
        return attempt_times.size();
    }
};

// With 3 retries and a 500 ms base there are 4 attempts and 3 waits of 500, 1000 and 2000 ms.
TEST_F(RetryTest, WaitsDoubleEachTimeAndGivesUpWithTheLastError) {
    AttemptLog<int> run;
    auto task = runtime_.spawn("retry", [&] {
        run.result = retry_with_backoff(runtime_, RetryConfig{3, 500ms}, [&]() -> fw::Result<int> {
            run.attempt_at(elapsed());
            // attempts() already counts this call, so the first attempt fails with "failure 1" and
            // the fourth with "failure 4".
            return fw::err("failure " + std::to_string(run.attempts()));
        });
    });

    // One attempt has already run before the first wait.
    std::size_t attempts = 1;
    for (const auto delay : {500ms, 1000ms, 2000ms}) {
        // The single sleeper is the routine waiting after the latest failure.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        ASSERT_EQ(run.attempts(), attempts);
        // One step short of the delay, the routine keeps waiting.
        clock_->advance(delay - 1ns);
        EXPECT_EQ(clock_->sleepers(), 1u);
        EXPECT_EQ(run.attempts(), attempts);
        // The last nanosecond ends the wait; eventually then waits for the next attempt to be
        // recorded on the task thread.
        clock_->advance(1ns);
        ++attempts;
        ASSERT_TRUE(test::eventually([&] { return run.attempts() == attempts; }, kDeadline));
    }
    ASSERT_TRUE(task.join());

    // The times are running sums of the delays: 0, then 0+500, then 500+1000 = 1500, then
    // 1500+2000 = 3500 ms.
    EXPECT_EQ(run.attempt_times, (std::vector<fw::Clock::duration>{0ms, 500ms, 1500ms, 3500ms}));
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->code(), fw::Errc::Failed);
    // The last attempt's text comes back with " (after 4 attempts)" appended, and the code is
    // Failed because fw::err was given text alone.
    EXPECT_EQ(run.result->error(), "failure 4 (after 4 attempts)");
    // Each retry gets an Info line whose delay uses the duration text ("1s", not "1000ms"). The
    // final Warn line carries the bare error without the attempt suffix.
    EXPECT_EQ(retry_lines(), (std::vector<Line>{
                                 {Level::Info, "Attempt 1 failed: failure 1. Retrying in 500ms..."},
                                 {Level::Info, "Attempt 2 failed: failure 2. Retrying in 1s..."},
                                 {Level::Info, "Attempt 3 failed: failure 3. Retrying in 2s..."},
                                 {Level::Warn, "Operation failed after 4 attempts: failure 4"},
                             }));
}

// One run of the routine, with the attempt count and retry log lines it should give.
struct OutcomeCase {
    std::string name;
    std::uint32_t max_retries;
    // Attempts that fail before one succeeds; more than max_retries means none succeeds.
    std::uint32_t failures;
    // Total attempts expected, failed and successful together.
    std::uint32_t attempts;
    std::vector<Line> lines;
};

TEST_F(RetryTest, StopsAtTheFirstSuccessOrAfterTheLastRetry) {
    // With max_retries 1 and 2 failures, both allowed attempts fail. With max_retries 0, one
    // failure ends the run at once with only the Warn line.
    const std::vector<OutcomeCase> cases = {
        {"first attempt succeeds", 1, 0, 1, {}},
        {"retry succeeds", 1, 1, 2, {{Level::Info, "Attempt 1 failed: no. Retrying in 250ms..."}}},
        {"no retries allowed", 0, 1, 1, {{Level::Warn, "Operation failed after 1 attempts: no"}}},
        {"both attempts fail",
         1,
         2,
         2,
         {{Level::Info, "Attempt 1 failed: no. Retrying in 250ms..."},
          {Level::Warn, "Operation failed after 2 attempts: no"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared so each case is compared only with its own lines. Virtual time keeps
        // running across cases, but no times are checked here.
        log_.clear();
        AttemptLog<std::string> run;
        auto task = runtime_.spawn("retry", [&] {
            run.result =
                retry_with_backoff(runtime_, RetryConfig{c.max_retries, 250ms}, [&]() -> fw::Result<std::string> {
                    run.attempt_at(elapsed());
                    // Attempts numbered up to `failures` fail; with failures = 1 the first fails
                    // and the second returns "value".
                    if (run.attempts() <= c.failures) return fw::err("no");
                    return std::string("value");
                });
        });
        // Every case has at most one wait, of the 250 ms base, so one step of that size ends it.
        drive(task, run, 250ms);
        ASSERT_TRUE(task.join());
        EXPECT_EQ(run.attempts(), c.attempts);
        ASSERT_TRUE(run.result.has_value());
        // Success is expected exactly when the failures fit within the retries: failures 2 with
        // max_retries 1 gives "no (after 2 attempts)".
        if (c.failures <= c.max_retries) {
            ASSERT_TRUE(run.result->ok());
            EXPECT_EQ(run.result->value(), "value");
        } else {
            ASSERT_FALSE(run.result->ok());
            EXPECT_EQ(run.result->error(), "no (after " + std::to_string(c.attempts) + " attempts)");
        }
        EXPECT_EQ(retry_lines(), c.lines);
    }
}

TEST_F(RetryTest, AbortDuringTheWaitEndsTheTaskWithoutAnotherAttempt) {
    AttemptLog<int> run;
    // Set only if retry_with_backoff returns into the task body.
    std::atomic<bool> returned{false};
    auto task = runtime_.spawn("retry", [&] {
        run.result = retry_with_backoff(runtime_, RetryConfig{1, 500ms}, [&]() -> fw::Result<int> {
            run.attempt_at(elapsed());
            return fw::err("down");
        });
        returned = true;
    });
    // The task is now in its 500 ms wait after the first failure; time is never advanced.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));

    task.abort();

    ASSERT_TRUE(task.join());
    EXPECT_TRUE(task.is_aborted());
    // The task ends inside the wait, so neither the assignment of the result nor the flag runs.
    EXPECT_FALSE(returned);
    EXPECT_EQ(run.attempts(), 1u);
    // The Info line is written before the wait begins, so it is present even though the retry
    // never happens.
    EXPECT_EQ(retry_lines(), (std::vector<Line>{{Level::Info, "Attempt 1 failed: down. Retrying in 500ms..."}}));
}

TEST_F(RetryTest, AFinalFailureKeepsTheLastAttemptsOwnError) {
    AttemptLog<int> run;
    // Each attempt fails with a code of its own: the last one's must come back.
    const std::vector<std::error_code> codes = {std::make_error_code(std::errc::timed_out),
                                                std::make_error_code(std::errc::connection_refused)};
    auto task = runtime_.spawn("retry", [&] {
        run.result = retry_with_backoff(runtime_, RetryConfig{1, 500ms}, [&]() -> fw::Result<int> {
            run.attempt_at(elapsed());
            // Attempt 1 fails with timed_out and attempt 2 with connection_refused. at() throws if
            // a third attempt is ever made.
            return fw::err(codes.at(run.attempts() - 1), "failure " + std::to_string(run.attempts()));
        });
    });
    drive(task, run, 500ms);
    ASSERT_TRUE(task.join());
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(run.result->ok());
    // The code compares against the std::errc value through std::error_code's equality with an
    // error-condition enum.
    EXPECT_EQ(run.result->code(), std::errc::connection_refused);
    EXPECT_EQ(run.result->error(), "failure 2 (after 2 attempts)");
}

// Attempt n waits base × 2^(n−1): 500, 1000, 2000 ms for attempts 1 to 3.
TEST(RetryDelays, DoublingFromTheBaseAndHeldAtTheLongest) {
    EXPECT_EQ(backoff_delay(500ms, 1), 500ms);
    EXPECT_EQ(backoff_delay(500ms, 2), 1s);
    EXPECT_EQ(backoff_delay(500ms, 3), 2s);
    // At attempt 200 the product would overflow, so the delay is held at the largest duration.
    EXPECT_EQ(backoff_delay(500ms, 200), fw::Clock::duration::max());
    // A zero base stays zero at any attempt.
    EXPECT_EQ(backoff_delay(0ms, 5), 0ms);
}

// Each duration is shown in the largest unit that leaves a whole part, with trailing zeros
// dropped: 1500 ns reads "1.5µs", 2 s + 5 ns keeps all nine fraction digits, and 61 s stays in
// seconds.
TEST(RetryDelays, DurationsReadAsInTheLogs) {
    const std::vector<std::pair<fw::Clock::duration, std::string>> cases = {
        {0ns, "0ns"},     {999ns, "999ns"},   {1500ns, "1.5µs"},         {500ms, "500ms"}, {1s, "1s"},
        {1500ms, "1.5s"}, {1001ms, "1.001s"}, {1234567ns, "1.234567ms"}, {61s, "61s"},     {2s + 5ns, "2.000000005s"},
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(duration_debug_text(duration), text);
}

// The transcription task's settings: one retry, 500 ms later, for every kind of failure.
class SttRetryTest : public RetryTest {
protected:
    // Runs the upload through the routine in a task, moving virtual time past each wait.
    fw::Result<SttApiResponse> upload(const std::string& base_url, std::vector<std::uint8_t> audio) {
        AttemptLog<SttApiResponse> run;
        auto task = runtime_.spawn("transcription", [&] {
            // The client is built inside the task, so it is created and used on the task's thread.
            SttApiClient client(base_url);
            // The attempt lambda's result type is deduced from transcribe, so the routine returns
            // a Result of SttApiResponse.
            run.result = retry_with_backoff(runtime_, RetryConfig{1, 500ms}, [&] {
                run.attempt_at(elapsed());
                return client.transcribe(audio);
            });
        });
        drive(task, run, 500ms);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_TRUE(task.join());
        // A task that ends without setting a result gives this stand-alone error.
        if (!run.result) return fw::err("no result");
        // Kept so tests can check the spacing of the upload attempts.
        attempt_times_ = run.attempt_times;
        return *run.result;
    }

    test_support::LoopbackWithoutProxy no_proxy_;
    test_support::FakeSttServer server_;
    std::vector<fw::Clock::duration> attempt_times_;
};

// Empty audio fails in the client before any request is made, yet the routine still retries it
// once, 500 ms later.
TEST_F(SttRetryTest, EmptyAudioIsTriedTwiceAndNothingIsSent) {
    auto result = upload(server_.base_url(), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), SttApiErrc::InvalidAudio);
    EXPECT_EQ(result.error(), "Invalid audio data: Audio data is empty (after 2 attempts)");
    EXPECT_EQ(attempt_times_, (std::vector<fw::Clock::duration>{0ms, 500ms}));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SttRetryTest, ARejectedUploadIsSentAgainAndTheRetryCanSucceed) {
    // Only the first request is scripted to get the 429. The test expects the second request to be
    // answered with the text "hello world".
    server_.script({test_support::FakeReply::json(429, R"({"error":"slow down","code":"RATE_LIMITED"})")});
    auto result = upload(server_.base_url(), {'I', 'D', '3', 1, 2, 3});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().text, "hello world");
    ASSERT_EQ(server_.request_count(), 2u);
    // The first part of both requests holds the same content, so the retry re-sends the same
    // audio.
    EXPECT_EQ(server_.requests()[0].parts.at(0).content, server_.requests()[1].parts.at(0).content);
    EXPECT_EQ(retry_lines(),
              (std::vector<Line>{{Level::Info, "Attempt 1 failed: Rate limited: slow down. Retrying in 500ms..."}}));
}

TEST_F(SttRetryTest, ARefusedConnectionFailsBothAttemptsAsANetworkError) {
    auto result = upload(test_support::refused_base_url(), {'I', 'D', '3', 1});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), SttApiErrc::Network);
    // rfind with position 0 tests for a prefix, since the text after it comes from the connection
    // failure.
    EXPECT_EQ(result.error().rfind("Network error: Failed to connect to STT API: ", 0), 0u) << result.error();
    EXPECT_TRUE(result.error().ends_with(" (after 2 attempts)")) << result.error();
    EXPECT_EQ(attempt_times_, (std::vector<fw::Clock::duration>{0ms, 500ms}));
}

// The kind of the last failed upload reaches the caller with the text.
struct KindCase {
    const char* name;
    bool refused;
    test_support::FakeReply reply;
    SttApiErrc kind;
};

TEST_F(SttRetryTest, AFailedUploadKeepsTheKindOfItsLastAttempt) {
    const std::vector<KindCase> cases = {
        {"refused connection", true, {}, SttApiErrc::Network},
        {"rate limited", false, test_support::FakeReply::json(429, R"({"error":"slow down","code":"RATE_LIMITED"})"),
         SttApiErrc::RateLimited},
        {"upstream words, service kind", false,
         test_support::FakeReply::json(502, R"({"error":"upstream refused to connect","code":"UPSTREAM"})"),
         SttApiErrc::ApiError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Server cases set the reply given to every request; the refused case never touches the
        // server.
        if (!c.refused) server_.set_fallback(c.reply);
        const std::string base_url = c.refused ? test_support::refused_base_url() : server_.base_url();
        AttemptLog<SttApiResponse> run;
        std::optional<std::error_code> last;
        auto task = runtime_.spawn("transcription", [&] {
            SttApiClient client(base_url);
            auto outcome = retry_with_backoff(runtime_, RetryConfig{1, 500ms}, [&] {
                run.attempt_at(elapsed());
                return client.transcribe({'I', 'D', '3', 1});
            });
            // The code is captured only on failure, so the assertion below catches an unexpected
            // success.
            if (!outcome.ok()) last = outcome.code();
        });
        drive(task, run, 500ms);
        ASSERT_TRUE(task.join());
        ASSERT_TRUE(last.has_value());
        // The third case's text speaks of a refused connection, but its kind follows the 502
        // reply, not those words.
        EXPECT_EQ(*last, c.kind);
        EXPECT_EQ(run.attempts(), 2u);
    }
}

}  // namespace
}  // namespace tavrin::services
