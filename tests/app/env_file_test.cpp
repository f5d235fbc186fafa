/*
 * Checks load_env_file, which, as both tests show, finds a ".env" in a parent of the start
 * directory. It announces the file it loaded on stdout. It sets only variables the program takes
 * as its own, and names every variable it refused on one stderr line that also gives the file's
 * path. The fixture saves and unsets each name in kVariables before a test and puts back the saved
 * state afterwards, so getenv after loading shows only what the loader set.
 */
#include "env_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_test_env.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// One name a test file sets, and whether load_env_file must put it in the environment. The table
// shows that the match is case-sensitive and that TAVRINX, which has no underscore, is refused.
struct Variable {
    std::string name;
    bool taken;
};

// Names a hostile `.env` would set, and whether the program takes each.
const std::vector<Variable> kVariables = {
    {"TAVRIN_URL", true},
    {"TAVRIN_ENV_FILE_TEST", true},
    {"USERPROFILE", true},
    {"WEBKIT_INSPECTOR_HTTP_SERVER", false},
    {"WEBKIT_INSPECTOR_SERVER", false},
    {"XDG_DATA_HOME", false},
    {"XDG_RUNTIME_DIR", false},
    {"https_proxy", false},
    {"HTTPS_PROXY", false},
    {"LD_PRELOAD", false},
    {"GTK_MODULES", false},
    {"TAVRINX", false},
    {"tavrin_url", false},
};

class EnvFileTest : public ::testing::Test {
protected:
    // start_ lies two levels below root_, so a ".env" can sit in a parent. A variable that is
    // unset is saved as nullopt.
    void SetUp() override {
        start_ = root_ / "project" / "sub";
        fs::create_directories(start_);
        for (const auto& variable : kVariables) {
            const char* value = std::getenv(variable.name.c_str());
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(variable.name.c_str());
        }
    }
    // Walks kVariables by index in step with saved_, which SetUp filled in the same order. The 1
    // given to setenv overwrites any value the test left behind.
    void TearDown() override {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (saved_[i]) {
                ::setenv(kVariables[i].name.c_str(), saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i].name.c_str());
            }
        }
    }

    // temp_ is declared before root_, so it exists when root_ is initialised from its path.
    test::TempDir temp_{"tavrin-envfile"};
    const fs::path root_ = temp_.path();
    fs::path start_;
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(EnvFileTest, OnlyTheProgramsOwnVariablesAreTakenAndTheOthersNamedOnOneWarningLine) {
    const fs::path file = root_ / "project" / ".env";
    {
        std::ofstream out(file);
        // Each value names its own variable, so a mix-up between two names shows up in the check.
        for (const auto& variable : kVariables) out << variable.name << "=from-file-" << variable.name << "\n";
    }

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Loading starts from project/sub and must climb one level up to reach project/.env.
    load_env_file(start_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "Loaded .env file from: " + file.string() + "\n");
    ASSERT_FALSE(err.empty());
    // A single newline that is also the last character: the warning is exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;
    for (const auto& variable : kVariables) {
        SCOPED_TRACE(variable.name);
        const char* value = std::getenv(variable.name.c_str());
        if (variable.taken) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value), "from-file-" + variable.name);
            // In the warning each refused name stands after a space and before a comma, or before
            // the newline for the last one. A taken name must not appear in that form.
            EXPECT_EQ(err.find(" " + variable.name + ","), std::string::npos) << err;
        } else {
            EXPECT_EQ(value, nullptr);
            const bool named = err.find(" " + variable.name + ",") != std::string::npos ||
                               err.find(" " + variable.name + "\n") != std::string::npos;
            EXPECT_TRUE(named) << err;
        }
    }
}

TEST_F(EnvFileTest, AFileOfOwnVariablesOnlyWarnsAboutNothing) {
    // The temporary stream is flushed and closed at the end of this statement, before loading
    // starts. The file sits two levels above start_, and project holds no ".env".
    std::ofstream(root_ / ".env") << "TAVRIN_URL=https://own.example\n";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    load_env_file(start_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // No refused names means no warning line at all, not an empty one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, "Loaded .env file from: " + (root_ / ".env").string() + "\n");
    EXPECT_STREQ(std::getenv("TAVRIN_URL"), "https://own.example");
}

}  // namespace
}  // namespace tavrin
