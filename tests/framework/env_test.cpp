/*
 * Tests the .env support in two parts. parse_dotenv is run on a table of well-formed texts and on
 * malformed ones, whose error must name the failing line as "line N:". load_dotenv is run from a
 * nested temporary folder. It must take the nearest regular .env file above, set only variables
 * not already set, set nothing when the file is malformed, and report "path not found" when there
 * is no file. The process environment is shared, so the fixture unsets its three names before and
 * after each test.
 */
#include "framework/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/scoped_test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

struct ParseCase {
    std::string label;
    std::string text;
    Vars expected;
};
// Prints only the label, so a failing row is named rather than dumped field by field.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class DotenvParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DotenvParseTest, ReadsTheValues) {
    const auto& c = GetParam();
    auto parsed = fw::env::parse_dotenv(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DotenvParseTest,
    ::testing::Values(
        ParseCase{"Plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}}, ParseCase{"EmptyText", "", {}},
        ParseCase{"BlankLinesAndComments", "\n# a comment\n   \n  # indented\nA=1\n\n", {{"A", "1"}}},
        ParseCase{"ExportPrefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"KeyNamedLikePrefix", "export_path=/x\nexport=y\n", {{"export_path", "/x"}, {"export", "y"}}},
        ParseCase{"BlanksAroundEqualsAreTrimmed", "  A  =   spaced value   \n", {{"A", "spaced value"}}},
        ParseCase{"TrailingCommentRemoved", "A=value # note\nB=value\t# tab note\n", {{"A", "value"}, {"B", "value"}}},
        ParseCase{"HashInsideValueKept", "A=abc#def\nB=#start\n", {{"A", "abc#def"}, {"B", "#start"}}},
        ParseCase{"EmptyValues", "A=\nB=   \nC= # only a comment\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
        ParseCase{"SingleQuotedIsLiteral", "A='a \\n # $B \"x\"'  # note\n", {{"A", "a \\n # $B \"x\""}}},
        ParseCase{"DoubleQuotedEscapes",
                  "A=\"line1\\nline2\"\nB=\"say \\\"hi\\\" \\\\ done\"\nC=\"a # not a comment\"\n",
                  {{"A", "line1\nline2"}, {"B", "say \"hi\" \\ done"}, {"C", "a # not a comment"}}},
        ParseCase{
            "QuotedKeepsBlanks", "A=\"  padded  \"\nB='  padded  '\n", {{"A", "  padded  "}, {"B", "  padded  "}}},
        ParseCase{"EqualsInValue", "URL=https://x.test/?a=1&b=2\n", {{"URL", "https://x.test/?a=1&b=2"}}},
        ParseCase{"WindowsLineEnds", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"LaterLineWins", "A=1\nA=2\n", {{"A", "2"}}}),
    [](const auto& test_info) { return test_info.param.label; });

struct MalformedCase {
    std::string label;
    std::string text;
    // 1-based, counting blank and comment lines: in NoKey the "=value" line is 3.
    int line;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class DotenvMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(DotenvMalformedTest, NamesTheLine) {
    const auto& c = GetParam();
    auto parsed = fw::env::parse_dotenv(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find("line " + std::to_string(c.line) + ":"), std::string::npos) << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(Lines, DotenvMalformedTest,
                         ::testing::Values(MalformedCase{"NoEquals", "A=1\njust words\n", 2},
                                           MalformedCase{"NoKey", "# c\n\n=value\n", 3},
                                           MalformedCase{"KeyWithBlank", "MY KEY=1\n", 1},
                                           MalformedCase{"KeyStartsWithDigit", "A=1\nB=2\n1A=3\n", 3},
                                           MalformedCase{"UnterminatedDoubleQuote", "A=\"open\n", 1},
                                           MalformedCase{"UnterminatedSingleQuote", "A=1\nB='open\n", 2},
                                           MalformedCase{"TextAfterClosingQuote", "A=\"x\"y\n", 1},
                                           MalformedCase{"BareExport", "export A\n", 1}),
                         [](const auto& test_info) { return test_info.param.label; });

class DotenvLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(deep_);
        // Unsetting first matters: a value left from another test or the shell would count as
        // already set, and the load would leave it in place.
        for (const auto& name : kNames) ::unsetenv(name);
    }
    void TearDown() override {
        for (const auto& name : kNames) ::unsetenv(name);
    }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string var(const char* name) {
        const char* value = std::getenv(name);
        // The "<unset>" marker tells an unset variable from an empty one, which the check of an
        // empty value below needs.
        return value ? value : "<unset>";
    }

    static constexpr const char* kNames[] = {"TAVRIN_ENV_TEST_A", "TAVRIN_ENV_TEST_B", "TAVRIN_ENV_TEST_SET"};
    // Declared before root_ and deep_, which are initialised from it in declaration order.
    tavrin::test::TempDir temp_{"tavrin-env"};
    const fs::path root_ = temp_.path();
    const fs::path deep_ = root_ / "a" / "b" / "c";
};

TEST_F(DotenvLoadTest, FindsTheNearestFileAboveTheStartFolder) {
    write(root_ / ".env", "TAVRIN_ENV_TEST_A=from-root\n");
    write(root_ / "a" / ".env", "TAVRIN_ENV_TEST_A=from-a\nTAVRIN_ENV_TEST_B=\"b value\"\n");
    // A folder named .env is not a file and is passed over.
    fs::create_directories(root_ / "a" / "b" / ".env");

    // The start is a/b/c, which holds no .env; a/b/.env is a folder, so a/.env is the nearest
    // file, and the farther root/.env must not supply A.
    auto loaded = fw::env::load_dotenv(deep_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), root_ / "a" / ".env");
    EXPECT_EQ(var("TAVRIN_ENV_TEST_A"), "from-a");
    EXPECT_EQ(var("TAVRIN_ENV_TEST_B"), "b value");
    EXPECT_EQ(fw::env::get("TAVRIN_ENV_TEST_B"), std::optional<std::string>("b value"));
}

TEST_F(DotenvLoadTest, NeverOverridesAVariableAlreadySet) {
    ::setenv("TAVRIN_ENV_TEST_SET", "from-environment", 1);
    write(deep_ / ".env", "TAVRIN_ENV_TEST_SET=from-file\nTAVRIN_ENV_TEST_A=new\n");
    auto loaded = fw::env::load_dotenv(deep_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(var("TAVRIN_ENV_TEST_SET"), "from-environment");
    // The variable set beforehand keeps its value, while a new one from the same file is still
    // set.
    EXPECT_EQ(var("TAVRIN_ENV_TEST_A"), "new");

    // An empty value that is set counts as set too.
    ::setenv("TAVRIN_ENV_TEST_B", "", 1);
    write(deep_ / ".env", "TAVRIN_ENV_TEST_B=filled\n");
    ASSERT_TRUE(fw::env::load_dotenv(deep_).ok());
    EXPECT_EQ(var("TAVRIN_ENV_TEST_B"), "");
}

TEST_F(DotenvLoadTest, MalformedFileSetsNothingAndNamesFileAndLine) {
    write(root_ / "a" / ".env", "TAVRIN_ENV_TEST_A=1\nbroken line\n");
    auto loaded = fw::env::load_dotenv(deep_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find((root_ / "a" / ".env").string()), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find("line 2"), std::string::npos) << loaded.error();
    // The valid first line was not applied either, so the whole file is parsed before anything is
    // set.
    EXPECT_EQ(var("TAVRIN_ENV_TEST_A"), "<unset>");
}

TEST_F(DotenvLoadTest, NoFileAnywhereIsPathNotFound) {
    // Walks from deep_ up to the root, where has_relative_path turns false. Any .env found on the
    // way would be loaded, so the test skips instead of failing.
    for (auto dir = fs::path(deep_);; dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / ".env")) GTEST_SKIP() << "a .env file exists above the temp folder: " << dir;
        if (!dir.has_relative_path()) break;
    }
    auto loaded = fw::env::load_dotenv(deep_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("path not found"), std::string::npos) << loaded.error();
    // get reports an unset variable as nullopt.
    EXPECT_EQ(fw::env::get("TAVRIN_ENV_TEST_A"), std::nullopt);
}

}  // namespace
