// The one result type: a value, or an error whose code callers decide on and whose message
// is what a page or the log is shown.
#include "framework/result.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace sample {

// A domain of codes the way every layer declares its own.
enum class SampleErrc { Refused = 1, Gone };

// fw reads these two functions for the category name and the message; test 213 and 214 expect
// "sample" and "refused". Any code other than Refused, such as Gone, gets "gone".
const char* error_domain(SampleErrc) { return "sample"; }
const char* error_name(SampleErrc code) { return code == SampleErrc::Refused ? "refused" : "gone"; }
// Found by argument-dependent lookup, this turns SampleErrc into a std::error_code in fw's
// category for this domain.
std::error_code make_error_code(SampleErrc code) noexcept { return fw::error_code_of(code); }

}  // namespace sample

template <>
struct std::is_error_code_enum<sample::SampleErrc> : std::true_type {};

namespace {

using sample::SampleErrc;

fw::Result<int> refuse() { return fw::err(SampleErrc::Refused, "the door is shut"); }

// Passes the error on as a caller up the stack does.
fw::Result<std::string> relay() {
    auto inner = refuse();
    // failure() yields the Error itself, which becomes a failed Result of a different value type
    // with code and message unchanged.
    if (!inner) return inner.failure();
    return std::to_string(inner.value());
}

fw::Status relay_status() {
    auto inner = relay();
    // An empty brace return is the successful Status.
    if (!inner) return inner.failure();
    return {};
}

TEST(ResultTypeTest, AnErrorKeepsItsCodeAndMessageWhereverItIsPassed) {
    const auto direct = refuse();
    const auto relayed = relay();
    const auto status = relay_status();
    // A direct error, one passed through a Result<std::string>, and one passed through a Status
    // must all compare equal in code and message.
    for (const fw::Error& error : {direct.failure(), relayed.failure(), status.failure()}) {
        EXPECT_EQ(error.code, SampleErrc::Refused);
        EXPECT_NE(error.code, SampleErrc::Gone);
        EXPECT_EQ(error.message, "the door is shut");
    }
    EXPECT_EQ(relayed.code(), SampleErrc::Refused);
    EXPECT_EQ(relayed.error(), "the door is shut");
}

TEST(ResultTypeTest, AnErrorMadeFromTextAloneIsAPlainFailure) {
    // Text with no code gets fw::Errc::Failed.
    const fw::Status failed = fw::err("disk full");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.code(), fw::Errc::Failed);
    EXPECT_EQ(failed.error(), "disk full");
}

TEST(ResultTypeTest, CodesOfDifferentDomainsNeverMatchThoughTheirNumbersDo) {
    const std::error_code refused = SampleErrc::Refused;
    const std::error_code failed = fw::Errc::Failed;
    // Both codes have the number 1, so the inequality below depends on the category alone.
    ASSERT_EQ(refused.value(), failed.value());
    EXPECT_NE(refused, failed);
    EXPECT_NE(refused, std::error_code(1, std::generic_category()));
    EXPECT_STREQ(refused.category().name(), "sample");
    EXPECT_EQ(refused.message(), "refused");
    EXPECT_STREQ(failed.category().name(), "fw");
    EXPECT_EQ(std::error_code(fw::Errc::ShortcutTaken).message(), "shortcut taken");
}

TEST(ResultTypeTest, AValueAnswersItsValueAndMisuseThrows) {
    fw::Result<std::string> found = std::string("kept");
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found.has_value());
    EXPECT_EQ(*found, "kept");
    EXPECT_EQ(found->size(), 4u);
    EXPECT_EQ(found.value_or("other"), "kept");
    // Asking a successful Result for its error or code throws std::logic_error rather than
    // returning an empty value.
    EXPECT_THROW((void)found.error(), std::logic_error);
    EXPECT_THROW((void)found.code(), std::logic_error);

    const auto refused = refuse();
    EXPECT_EQ(refused.value_or(7), 7);
    EXPECT_THROW((void)refused.value(), std::logic_error);
    // A default Status is a success, so it has no failure to give.
    EXPECT_THROW((void)fw::Status().failure(), std::logic_error);
}

TEST(ResultTypeTest, AnErrorPrintsItsDomainNumberAndMessage) {
    std::ostringstream out;
    out << refuse().failure();
    // Printed as the domain name, a colon and the number, then a space and the message.
    EXPECT_EQ(out.str(), "sample:1 the door is shut");
}

}  // namespace
