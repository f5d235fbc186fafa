/*
 * Checks how fw::Paths derives the home, data, log, cache and temp folders from HOME, the XDG
 * base-directory variables and TMPDIR. ScopedEnvironment puts the process environment into an
 * exact state for one test and restores it afterward. Each table row gives an environment and the
 * expected folder strings, and an error is compared as its text. The last test shows that the
 * variables are read on every call, not once at construction.
 */
#include "framework/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ScopedEnvironment touches only these variables; any other variable keeps the value the process
// had.
const std::vector<std::string> kVariables = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR"};

// Sets exactly the given variables (the others unset) and restores the environment after.
class ScopedEnvironment {
public:
    // Saves and unsets every listed variable before setting the requested ones, so a variable a
    // row does not mention cannot leak in from the shell that runs the tests.
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const auto& name : kVariables) {
            if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
            ::unsetenv(name.c_str());
        }
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // A variable that was unset before is unset again, not set to empty, so the environment
    // returns to its exact former state.
    ~ScopedEnvironment() {
        for (const auto& name : kVariables) {
            auto old = saved_.find(name);
            if (old == saved_.end()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), old->second.c_str(), 1);
            }
        }
    }
    // Copies would let two destructors restore the environment, so copying is forbidden.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::string> saved_;
};

// Folds a Result into one string, so the rows can compare paths and error messages with the same
// EXPECT_EQ.
std::string show(const fw::Result<fs::path>& result) { return result.ok() ? result.value().string() : result.error(); }

struct PathCase {
    std::string label;
    std::map<std::string, std::string> env;
    // Expected path, or "unknown path".
    std::string home, data, logs, cache, temp;
};
// gtest shows a failing parameter by its label through this function.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class PathsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathsTest, FoldersFollowTheEnvironment) {
    const auto& c = GetParam();
    ScopedEnvironment env(c.env);
    // This name becomes the last folder of the data, log and cache paths.
    fw::Paths paths("com.tavrin.desktop");
    EXPECT_EQ(show(paths.home_dir()), c.home);
    EXPECT_EQ(show(paths.app_data_dir()), c.data);
    EXPECT_EQ(show(paths.app_log_dir()), c.logs);
    EXPECT_EQ(show(paths.app_cache_dir()), c.cache);
    EXPECT_EQ(show(paths.temp_dir()), c.temp);
}

// The error text the Paths methods return when a folder cannot be worked out.
const std::string kUnknown = "unknown path";

// Traced from the rows: data is XDG_DATA_HOME or HOME/.local/share, logs is XDG_STATE_HOME or
// HOME/.local/state, and cache is XDG_CACHE_HOME or HOME/.cache, each with the app name added and
// logs adding a final logs folder. A relative or empty value, HOME included, counts as unset. Temp
// is TMPDIR or /tmp even with no home. Each folder falls back on its own, so one unknown folder
// leaves the others intact.
INSTANTIATE_TEST_SUITE_P(Environments, PathsTest,
                         ::testing::Values(PathCase{"HomeOnly",
                                                    {{"HOME", "/home/ann"}},
                                                    "/home/ann",
                                                    "/home/ann/.local/share/com.tavrin.desktop",
                                                    "/home/ann/.local/state/com.tavrin.desktop/logs",
                                                    "/home/ann/.cache/com.tavrin.desktop",
                                                    "/tmp"},
                                           PathCase{"XdgValuesWin",
                                                    {{"HOME", "/home/ann"},
                                                     {"XDG_DATA_HOME", "/data"},
                                                     {"XDG_STATE_HOME", "/state"},
                                                     {"XDG_CACHE_HOME", "/cache"},
                                                     {"TMPDIR", "/scratch"}},
                                                    "/home/ann",
                                                    "/data/com.tavrin.desktop",
                                                    "/state/com.tavrin.desktop/logs",
                                                    "/cache/com.tavrin.desktop",
                                                    "/scratch"},
                                           PathCase{"RelativeAndEmptyValuesAreIgnored",
                                                    {{"HOME", "/home/ann"},
                                                     {"XDG_DATA_HOME", "relative/data"},
                                                     {"XDG_STATE_HOME", ""},
                                                     {"XDG_CACHE_HOME", "./cache"},
                                                     {"TMPDIR", ""}},
                                                    "/home/ann",
                                                    "/home/ann/.local/share/com.tavrin.desktop",
                                                    "/home/ann/.local/state/com.tavrin.desktop/logs",
                                                    "/home/ann/.cache/com.tavrin.desktop",
                                                    "/tmp"},
                                           PathCase{"NoHomeButXdgValues",
                                                    {{"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}},
                                                    kUnknown,
                                                    "/data/com.tavrin.desktop",
                                                    kUnknown,
                                                    "/cache/com.tavrin.desktop",
                                                    "/tmp"},
                                           PathCase{"NothingSet", {}, kUnknown, kUnknown, kUnknown, kUnknown, "/tmp"},
                                           PathCase{"RelativeHomeIsNoHome",
                                                    {{"HOME", "home/ann"}, {"XDG_STATE_HOME", "/state"}},
                                                    kUnknown,
                                                    kUnknown,
                                                    "/state/com.tavrin.desktop/logs",
                                                    kUnknown,
                                                    "/tmp"}),
                         [](const auto& test_info) { return test_info.param.label; });

// One Paths object answers differently once HOME changes, so its results must not be cached; each
// scope restores the environment before the next begins.
TEST(PathsEnvironment, IsReadAtEachCall) {
    fw::Paths paths("com.tavrin.desktop");
    {
        ScopedEnvironment env(std::map<std::string, std::string>{{"HOME", "/home/first"}});
        EXPECT_EQ(show(paths.app_data_dir()), "/home/first/.local/share/com.tavrin.desktop");
    }
    {
        ScopedEnvironment env(std::map<std::string, std::string>{{"HOME", "/home/second"}});
        EXPECT_EQ(show(paths.app_data_dir()), "/home/second/.local/share/com.tavrin.desktop");
    }
}

}  // namespace
