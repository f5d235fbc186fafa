/*
 * Checks the headless diagnostics. FaultInjector makes take return the error for an operation
 * while a rule's count lasts, and a rule for a subject comes before the general rule of the same
 * operation. A later rule for the same operation and subject replaces the earlier one, and clear
 * and clear_all remove rules. check returns the same error as a failed status. OperationLog keeps
 * its entries in order from any thread and finds them by exact text, from a given position.
 */
#include "framework/headless/diagnostics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Rule {
    std::string operation;
    std::string error;
    // By default a rule never runs out and, with an empty subject, covers every subject.
    int times = fw::headless::FaultInjector::kAlways;
    std::string subject{};
};

struct Take {
    std::string operation;
    std::string subject{};
    // Left empty, the take expects no failure.
    std::optional<std::string> expected{};
};

struct FaultCase {
    std::string name;
    std::vector<Rule> rules;
    std::vector<Take> takes;
};

// Lets gtest show a case by its name.
std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class FaultRuleTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultRuleTest, TakesAnswerAsTheRulesSay) {
    const auto& c = GetParam();
    fw::headless::FaultInjector faults;
    // Rules are installed in order, which decides the case where a later rule replaces an earlier
    // one.
    for (const auto& rule : c.rules) faults.fail(rule.operation, rule.error, rule.times, rule.subject);
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
        const auto& take = c.takes[i];
        EXPECT_EQ(faults.take(take.operation, take.subject), take.expected)
            << "take #" << i << " of " << take.operation << " on '" << take.subject << "'";
    }
}

const std::optional<std::string> none;

// Counts are per rule. When a subject rule runs out, the general rule answers again, and a general
// rule used by other subjects leaves the subject rule's count alone. A count of 0 acts as no rule
// at all, and a later rule replaces the earlier one together with its count, so "first" is never
// seen.
INSTANTIATE_TEST_SUITE_P(
    Rules, FaultRuleTest,
    ::testing::Values(
        FaultCase{"NoRuleNeverFails", {}, {{"window.show", "", none}, {"window.show", "main", none}}},
        FaultCase{"AlwaysKeepsFailing",
                  {{"store.save", "disk full"}},
                  {{"store.save", "", "disk full"}, {"store.save", "", "disk full"}, {"store.save", "", "disk full"}}},
        FaultCase{"CountedFailuresRunOut",
                  {{"store.save", "disk full", 2}},
                  {{"store.save", "", "disk full"}, {"store.save", "", "disk full"}, {"store.save", "", none}}},
        FaultCase{"ZeroTimesIsNoRule", {{"store.save", "disk full", 0}}, {{"store.save", "", none}}},
        FaultCase{"ARuleWithoutSubjectCoversEverySubject",
                  {{"window.show", "no display"}},
                  {{"window.show", "main", "no display"},
                   {"window.show", "pill", "no display"},
                   {"window.show", "", "no display"}}},
        FaultCase{"ASubjectRuleCoversOnlyItsSubject",
                  {{"window.show", "pill broken", fw::headless::FaultInjector::kAlways, "pill"}},
                  {{"window.show", "pill", "pill broken"}, {"window.show", "main", none}, {"window.show", "", none}}},
        FaultCase{"ASubjectRuleTakesPrecedence",
                  {{"window.show", "everyone", fw::headless::FaultInjector::kAlways, ""},
                   {"window.show", "only pill", fw::headless::FaultInjector::kAlways, "pill"}},
                  {{"window.show", "pill", "only pill"}, {"window.show", "main", "everyone"}}},
        FaultCase{"ARunOutSubjectRuleFallsBackToTheGeneralOne",
                  {{"window.show", "everyone"}, {"window.show", "once for pill", 1, "pill"}},
                  {{"window.show", "pill", "once for pill"}, {"window.show", "pill", "everyone"}}},
        FaultCase{"CountsArePerRule",
                  {{"window.show", "general", 1}, {"window.show", "pill", 1, "pill"}},
                  {{"window.show", "main", "general"},
                   {"window.show", "pill", "pill"},
                   {"window.show", "pill", none},
                   {"window.show", "main", none}}},
        FaultCase{"OtherOperationsAreUntouched",
                  {{"window.hide", "no"}},
                  {{"window.show", "", none}, {"window.hide", "", "no"}}},
        FaultCase{"ALaterRuleReplacesTheEarlier",
                  {{"store.load", "first", 1}, {"store.load", "second"}},
                  {{"store.load", "", "second"}, {"store.load", "", "second"}}}),
    [](const auto& tested) { return tested.param.name; });

TEST(FaultInjectorTest, ClearRemovesAnOperationOnEverySubject) {
    fw::headless::FaultInjector faults;
    faults.fail("window.show", "a");
    faults.fail("window.show", "b", fw::headless::FaultInjector::kAlways, "pill");
    faults.fail("window.hide", "c");
    // Clearing an operation drops its subject rules too and leaves other operations alone.
    faults.clear("window.show");
    EXPECT_EQ(faults.take("window.show", "pill"), std::nullopt);
    EXPECT_EQ(faults.take("window.show"), std::nullopt);
    EXPECT_EQ(faults.take("window.hide"), "c");
    faults.clear_all();
    EXPECT_EQ(faults.take("window.hide"), std::nullopt);
}

TEST(FaultInjectorTest, CheckGivesTheInjectedErrorAsAStatus) {
    fw::headless::FaultInjector faults;
    faults.fail("tray.create", "no status notifier", 1);
    const auto failed = faults.check("tray.create");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no status notifier");
    // The count of 1 was used by the first check, so the second succeeds.
    EXPECT_TRUE(faults.check("tray.create").ok());
}

TEST(OperationLogTest, KeepsEntriesInOrderAndFindsThem) {
    fw::headless::OperationLog log;
    for (const char* entry : {"create main", "show main", "hide main", "show main"}) log.record(entry);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"create main", "show main", "hide main", "show main"}));
    EXPECT_TRUE(log.contains("hide main"));
    // contains matches whole entries only, so "show" finds nothing.
    EXPECT_FALSE(log.contains("show"));
    EXPECT_EQ(log.index_of("show main"), 1u);
    // The search starts at the given position, so from 2 it finds the second "show main" at 3, and
    // from 4, past the end, nothing.
    EXPECT_EQ(log.index_of("show main", 2), 3u);
    EXPECT_EQ(log.index_of("show main", 4), std::nullopt);
    EXPECT_EQ(log.index_of("close main"), std::nullopt);
    log.clear();
    EXPECT_TRUE(log.entries().empty());
}

TEST(OperationLogTest, RecordsFromManyThreadsAreAllKept) {
    fw::headless::OperationLog log;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 100; ++i) log.record(std::to_string(t) + ":" + std::to_string(i));
            });
        }
    }
    const auto entries = log.entries();
    EXPECT_EQ(entries.size(), 400u);
    // Each writer's own entries stay in its order.
    EXPECT_LT(*log.index_of("2:10"), *log.index_of("2:11"));
}

}  // namespace
