// The real `tavrin` binary on the display that the test run provides (Xvfb under scripts/test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.hpp"
#include "utils/log_config.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls in real time; generous, because the sanitizer build starts slowly.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Sandbox {
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-bin-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (const char* sub : {"home", "data", "state", "cache", "config", "runtime", "out", "cwd"}) {
            fs::create_directories(root / sub);
        }
        fs::permissions(root / "runtime", fs::perms::owner_all);
        std::ofstream(root / "cwd" / ".env") << "TAVRIN_BINARY_TEST=1\n";
    }
    ~Sandbox() { fs::remove_all(root); }
    fs::path day_file() const {
        return root / "state" / config::kAppIdentifier / "logs" / daily_log_file_name(local_today());
    }
    fs::path root;
};

// One started `tavrin`; killed at the end of the test if it still runs.
class Launch {
public:
    // `overrides` set (or, when none, unset) variables after the sandbox's own.
    using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Launch(const Sandbox& box, const std::string& name, Overrides overrides = {}) {
        out_ = box.root / "out" / (name + ".out");
        err_ = box.root / "out" / (name + ".err");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", (box.root / "home").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (box.root / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (box.root / "state").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (box.root / "cache").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (box.root / "config").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (box.root / "runtime").c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            for (const auto& [variable, value] : overrides) {
                if (value) {
                    ::setenv(variable.c_str(), value->c_str(), 1);
                } else {
                    ::unsetenv(variable.c_str());
                }
            }
            if (::chdir((box.root / "cwd").c_str()) != 0) ::_exit(90);
            const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out_fd < 0 || err_fd < 0) ::_exit(91);
            ::dup2(out_fd, STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            ::execl(TAVRIN_BINARY, TAVRIN_BINARY, static_cast<char*>(nullptr));
            ::_exit(92);
        }
    }
    ~Launch() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(10s);
        }
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    bool running() {
        if (exit_code_ || pid_ <= 0) return false;
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == 0) return true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    std::optional<int> wait_exit(std::chrono::seconds timeout = 90s) {
        wait_until([&] { return !running(); }, timeout);
        return exit_code_;
    }
    void terminate() {
        if (running()) ::kill(pid_, SIGTERM);
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

TEST(BinaryTest, StartsOnceWritesTheDaysLogAndHandsASecondStartOver) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    Sandbox box;

    Launch first(box, "first");
    ASSERT_TRUE(wait_until([&] {
        return !first.running() || read_file(box.day_file()).find("App setup COMPLETED") != std::string::npos;
    })) << first.err();
    ASSERT_TRUE(first.running()) << "exited early:\n" << first.err();
    const std::string env_line = "Loaded .env file from: " + (box.root / "cwd" / ".env").string() + "\n";
    EXPECT_TRUE(first.out().starts_with(env_line)) << first.out();

    Launch second(box, "second");
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_TRUE(first.running()) << first.err();
    EXPECT_TRUE(second.out().starts_with(env_line)) << second.out();

    const std::regex layout(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(ERROR|WARN|INFO)\]\[[A-Za-z_:]+\] .*)");
    std::istringstream lines(read_file(box.day_file()));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
    }
    EXPECT_GT(count, 0u);
    EXPECT_NE(read_file(box.day_file()).find("[INFO][tavrin_app_lib] 🚀 App setup START - version: 1.0.3"),
              std::string::npos);

    first.terminate();
    EXPECT_TRUE(first.wait_exit().has_value());
}

TEST(BinaryTest, WithoutADisplayItSaysSoOnOneLineAndExitsWithOne) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    Sandbox box;
    Launch headless(box, "nodisplay", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(headless.wait_exit(), 1);
    EXPECT_EQ(headless.err(), "Tavrin failed to start: no graphical display available (is DISPLAY set?)\n");
    EXPECT_EQ(headless.out(), "");
}

TEST(BinaryTest, ABuildFailureIsPrintedTwiceAndExitsWithOne) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    Sandbox box;
    // The log folder cannot be created under a regular file, so the logging plug-in fails.
    const fs::path blocked = box.root / "state-is-a-file";
    std::ofstream(blocked) << "x";
    Launch failing(box, "buildfail", {{"XDG_STATE_HOME", blocked.string()}});
    EXPECT_EQ(failing.wait_exit(), 1);
    std::istringstream lines(failing.err());
    std::vector<std::string> err;
    for (std::string line; std::getline(lines, line);) err.push_back(line);
    ASSERT_EQ(err.size(), 2u) << failing.err();
    EXPECT_TRUE(err[0].starts_with("Tavrin failed to build: failed to initialize plugin `log`: ")) << err[0];
    EXPECT_EQ(err[1], "Tavrin failed to start: " + err[0].substr(std::string("Tavrin failed to build: ").size()));
}

}  // namespace
}  // namespace tavrin
