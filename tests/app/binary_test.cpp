// The real `tavrin` binary on the display that the test run provides (Xvfb under scripts/test).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_test_env.hpp"
#include "support/unix_socket.hpp"
#include "config/build_config.hpp"
#include "utils/web_view_folders.hpp"
#include "utils/log_config.hpp"
#include "support/required_service.hpp"

namespace tavrin {
namespace {

using tavrin::test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous, because the sanitizer build starts slowly; each look at the program costs a little.
constexpr std::chrono::milliseconds kStartDeadline = 90s;
constexpr std::chrono::milliseconds kPoll = 50ms;

// A sandbox whose working folder holds a .env file of the test's own.
class BinarySandbox : public test::Sandbox {
public:
    BinarySandbox() : Sandbox("tavrin-bin") { std::ofstream(cwd() / ".env") << "TAVRIN_BINARY_TEST=1\n"; }
};

// Variables to set (a value) or unset (none) in a launched program's environment.
using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with the sandbox's folders, NO_AT_BRIDGE and then `overrides`
// applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const BinarySandbox& box, const Overrides& overrides) {
    Overrides changes;
    for (const auto& [variable, value] : box.variables()) changes.emplace_back(variable, value);
    changes.emplace_back("NO_AT_BRIDGE", "1");
    changes.insert(changes.end(), overrides.begin(), overrides.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    for (const auto& [variable, value] : changes) {
        const std::string prefix = variable + "=";
        std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) environment.push_back(prefix + *value);
    }
    return environment;
}

// One started `tavrin`; killed at the end of the test if it still runs.
class Launch {
public:
    // `overrides` apply after the sandbox's own variables.
    Launch(const BinarySandbox& box, const std::string& name, const Overrides& overrides = {}) {
        out_ = box.root() / "out" / (name + ".out");
        err_ = box.root() / "out" / (name + ".err");
        // Everything the child needs is made here: a test thread may hold an allocator lock at
        // the fork, which then stays held in the child, so the child only makes system calls.
        const std::vector<std::string> environment = child_environment(box, overrides);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const std::string cwd = box.cwd().string();
        char* const argv[] = {const_cast<char*>(TAVRIN_BINARY), nullptr};
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(90);
            const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out_fd < 0 || err_fd < 0) ::_exit(91);
            ::dup2(out_fd, STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            ::execve(TAVRIN_BINARY, argv, envp.data());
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
        test::eventually([&] { return !running(); }, timeout, kPoll);
        return exit_code_;
    }
    void terminate() {
        if (running()) ::kill(pid_, SIGTERM);
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

TEST(BinaryTest, StartsOnceWritesTheDaysLogAndHandsASecondStartOver) {
    if (!std::getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
    BinarySandbox box;

    Launch first(box, "first");
    ASSERT_TRUE(test::eventually(
        [&] { return !first.running() || read_file(box.day_file()).find("App setup COMPLETED") != std::string::npos; },
        kStartDeadline, kPoll))
        << first.err();
    ASSERT_TRUE(first.running()) << "exited early:\n" << first.err();
    const std::string env_line = "Loaded .env file from: " + (box.cwd() / ".env").string() + "\n";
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
    if (!std::getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
    BinarySandbox box;
    Launch headless(box, "nodisplay", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(headless.wait_exit(), 1);
    EXPECT_EQ(headless.err(), "Tavrin failed to start: no graphical display available (is DISPLAY set?)\n");
    EXPECT_EQ(headless.out(), "");
}

TEST(BinaryTest, ABuildFailureIsPrintedTwiceAndExitsWithOne) {
    if (!std::getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
    BinarySandbox box;
    // The log folder cannot be created under a regular file, so the logging plug-in fails.
    const fs::path blocked = box.root() / "state-is-a-file";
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

// A free loopback TCP port at the time of the call.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool listens_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool setup_completed(const BinarySandbox& box) {
    return read_file(box.day_file()).find("App setup COMPLETED") != std::string::npos;
}

// What a web-engine variable does when the user sets it himself, and that a `.env` in a folder
// above cannot set it: the program's web views serve no inspector port then.
TEST(BinaryTest, ADotEnvAboveTheStartFolderSetsOnlyTheProgramsOwnVariables) {
    if (!std::getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
    struct Case {
        std::string label;
        bool from_dotenv;
        bool inspector_listens;
    };
    for (const Case& c : {Case{"set by the user", false, true}, Case{"set by a .env file", true, false}}) {
        SCOPED_TRACE(c.label);
        BinarySandbox box;
        fs::remove(box.cwd() / ".env");
        const int port = free_port();
        ASSERT_GT(port, 0);
        const std::string inspector = "127.0.0.1:" + std::to_string(port);
        Overrides overrides;
        if (c.from_dotenv) {
            std::ofstream(box.root() / ".env") << "WEBKIT_INSPECTOR_HTTP_SERVER=" << inspector << "\n"
                                               << "XDG_DATA_HOME=" << (box.root() / "moved").string() << "\n"
                                               << "https_proxy=http://127.0.0.1:9\n"
                                               << "TAVRIN_URL=http://127.0.0.1:9/from-dotenv\n";
        } else {
            std::ofstream(box.root() / ".env") << "TAVRIN_URL=http://127.0.0.1:9/from-dotenv\n";
            overrides.emplace_back("WEBKIT_INSPECTOR_HTTP_SERVER", inspector);
        }

        Launch app(box, "dotenv", overrides);
        ASSERT_TRUE(test::eventually([&] { return !app.running() || setup_completed(box); }, kStartDeadline, kPoll))
            << app.err();
        ASSERT_TRUE(app.running()) << "exited early:\n" << app.err();
        EXPECT_TRUE(app.out().starts_with("Loaded .env file from: " + (box.root() / ".env").string() + "\n"))
            << app.out();
        EXPECT_NE(
            read_file(box.day_file()).find("Creating main Tavrin webview with URL: http://127.0.0.1:9/from-dotenv"),
            std::string::npos);
        if (c.inspector_listens) {
            EXPECT_TRUE(test::eventually([&] { return listens_on(port); }, 30s, kPoll));
        } else {
            // The web views exist once set-up has completed; give the engine time to open a port.
            EXPECT_FALSE(test::eventually([&] { return listens_on(port); }, 5s, kPoll));
            EXPECT_FALSE(fs::exists(box.root() / "moved"));
            const std::string err = app.err();
            for (const char* name : {"WEBKIT_INSPECTOR_HTTP_SERVER", "XDG_DATA_HOME", "https_proxy"}) {
                EXPECT_NE(err.find(name), std::string::npos) << name << "\n" << err;
            }
            EXPECT_EQ(err.find("TAVRIN_URL"), std::string::npos) << err;
        }
        app.terminate();
        EXPECT_TRUE(app.wait_exit().has_value());
    }
}

// Ids of the mapped top-level windows titled `title` that process `pid` made: other cases on
// the same display show windows of the same title.
std::string visible_windows(const std::string& title, pid_t pid) {
    const std::string command =
        "xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '^" + title + "$' 2>/dev/null";
    std::string ids;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) ids += buffer;
        ::pclose(pipe);
    }
    return ids;
}

int connect_unix(const fs::path& path) { return ::tavrin::test::connect_unix_socket(path); }

TEST(BinaryTest, ASlowClientAndNineSilentOnesDoNotStopASecondLaunchFromShowingMain) {
    if (!std::getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) TAVRIN_SKIP_WITHOUT_SERVICE("xdotool is not installed");
    BinarySandbox box;
    Launch first(box, "first");
    ASSERT_TRUE(test::eventually([&] { return !first.running() || setup_completed(box); }, kStartDeadline, kPoll))
        << first.err();
    ASSERT_TRUE(first.running()) << "exited early:\n" << first.err();
    ASSERT_EQ(visible_windows("Tavrin", first.pid()), "") << "main is shown before the second launch";

    const fs::path socket = box.root() / "runtime" / (std::string(config::kAppIdentifier) + ".sock");
    std::vector<int> silent;
    for (int i = 0; i < 9; ++i) {
        int fd = connect_unix(socket);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    std::atomic<bool> stop{false};
    int slow = connect_unix(socket);
    ASSERT_GE(slow, 0);
    std::thread slow_client([&] {
        while (!stop) {
            if (::send(slow, "{", 1, MSG_NOSIGNAL) != 1) return;
            (void)tavrin::test::eventually([&] { return stop.load(); }, 1500ms, 100ms);
        }
    });

    Launch second(box, "second");
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_TRUE(test::eventually([&] { return !visible_windows("Tavrin", first.pid()).empty(); }, 30s, kPoll));
    EXPECT_TRUE(first.running()) << first.err();

    stop = true;
    slow_client.join();
    for (int fd : silent) ::close(fd);
    ::close(slow);
    first.terminate();
    EXPECT_TRUE(first.wait_exit().has_value());
}

// Everything the program leaves in a fresh home (its stores, logs, the web engine's data and
// caches, the single-instance socket) is readable by its user only.
TEST(BinaryTest, EveryPathCreatedInAFreshHomeIsTheUsersAlone) {
    if (!std::getenv("DISPLAY")) TAVRIN_SKIP_WITHOUT_SERVICE("DISPLAY is not set; scripts/test runs this under Xvfb");
    BinarySandbox box;
    fs::permissions(box.root() / "home", fs::perms::owner_all);
    // The default XDG folders, so that everything lands under the home; no runtime folder either.
    const Overrides overrides = {{"XDG_DATA_HOME", std::nullopt},   {"XDG_STATE_HOME", std::nullopt},
                                 {"XDG_CACHE_HOME", std::nullopt},  {"XDG_CONFIG_HOME", std::nullopt},
                                 {"XDG_RUNTIME_DIR", std::nullopt}, {"TAVRIN_URL", "http://127.0.0.1:9/"}};
    const fs::path log_file =
        box.root() / "home" / ".local" / "state" / config::kAppIdentifier / "logs" / daily_log_file_name(local_today());
    Launch first(box, "first", overrides);
    ASSERT_TRUE(test::eventually(
        [&] { return !first.running() || read_file(log_file).find("App setup COMPLETED") != std::string::npos; },
        kStartDeadline, kPoll))
        << first.err();
    ASSERT_TRUE(first.running()) << "exited early:\n" << first.err();
    // A second launch shows "main", whose page makes the web engine write its data.
    Launch second(box, "second", overrides);
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    const fs::path web_data =
        box.root() / "home" / ".local" / "share" / config::kAppIdentifier / utils::kWebViewFolderName;
    (void)test::eventually(
        [&] {
            std::error_code none;
            for (const auto& entry : fs::recursive_directory_iterator(web_data, none)) {
                if (entry.is_regular_file()) return true;
            }
            return false;
        },
        20s, kPoll);
    // Made while it runs; the end of the program removes it again.
    EXPECT_TRUE(fs::exists(box.root() / "home" / ".cache" / config::kAppIdentifier / "instance.sock"));
    first.terminate();
    EXPECT_TRUE(first.wait_exit().has_value());

    std::size_t checked = 0;
    for (auto it = fs::recursive_directory_iterator(box.root() / "home"); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat info {};
        ASSERT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
        if (S_ISLNK(info.st_mode)) continue;
        ++checked;
        EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << (info.st_mode & 07777) << " " << it->path();
    }
    EXPECT_TRUE(fs::exists(log_file));
    EXPECT_GT(checked, 3u);
}

// Damaged store files, each kind once for "settings" and "auth" together: the program starts all
// the same. "settings" does not open in this run (default hotkey, the onboarding window), "auth"
// opens empty, each file is set aside whole with one warning, and the log stays small.
TEST(BinaryTest, ADamagedStoreFileIsSetAsideAndTheProgramStartsAllTheSame) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    using Make = std::function<void(const fs::path&)>;
    const auto text = [](std::string contents) -> Make {
        return [contents](const fs::path& path) { std::ofstream(path, std::ios::binary) << contents; };
    };
    const std::string twenty_megabytes(20'000'000, 'K');
    struct Case {
        const char* name;
        Make make;
    };
    const std::vector<Case> cases = {
        {"deep", text("{\"hotkey\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}")},
        {"huge", text("{\"hotkey\": \"Ctrl+" + twenty_megabytes + "\", \"selected_microphone\": \"" +
                      twenty_megabytes + "\", \"user_id\": \"" + twenty_megabytes + "\"}")},
        {"sparse",
         [](const fs::path& path) {
             std::ofstream(path, std::ios::binary) << "{";
             fs::resize_file(path, 1024ull * 1024 * 1024);
         }},
        {"invalid UTF-8", text("{\"onboarding_completed\": true, \"hotkey\": \"Alt+\xC0\xAF\"}")},
        {"truncated", text("{\"onboarding_completed\": true, \"user_id\": \"u1\", \"hotkey\": \"Ctr")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinarySandbox box;
        const fs::path stores = box.root() / "data" / config::kAppIdentifier;
        fs::create_directories(stores);
        std::vector<std::pair<fs::path, std::uintmax_t>> damaged;
        for (const char* file : {"settings.json", "auth.json"}) {
            c.make(stores / file);
            damaged.emplace_back(stores / file, fs::file_size(stores / file));
        }

        Launch app(box, "damaged");
        ASSERT_TRUE(test::eventually([&] { return !app.running() || setup_completed(box); }, kStartDeadline, kPoll))
            << app.err();
        ASSERT_TRUE(app.running()) << "exited early:\n" << app.err();

        const std::string log = read_file(box.day_file());
        EXPECT_LT(log.size(), 2'000'000u);
        // The start's first look sets the settings aside; every reader after it finds a new store.
        EXPECT_NE(log.find("this open fails and the next ones start anew"), std::string::npos);
        EXPECT_NE(log.find("🎹 No hotkey configured, using default"), std::string::npos);
        // The suite's other programs share this display and may hold the same grab at this moment,
        // so the grab itself may be refused; either way the hotkey tried is the default.
        const bool registered =
            log.find("✅ Successfully registered global hotkey: CommandOrControl+Shift+Space") != std::string::npos;
        const bool refused =
            log.find("❌ Failed to register global hotkey 'CommandOrControl+Shift+Space'") != std::string::npos;
        EXPECT_TRUE(registered || refused) << "no registration of the default hotkey in the log";
        EXPECT_NE(log.find("👋 First launch - showing onboarding window"), std::string::npos);
        EXPECT_EQ(log.find("Failed to load auth tokens"), std::string::npos);
        for (const auto& [path, size] : damaged) {
            SCOPED_TRACE(path.filename().string());
            std::size_t warnings = 0;
            for (auto at = log.find(path.string() + " is damaged"); at != std::string::npos;
                 at = log.find(path.string() + " is damaged", at + 1)) {
                ++warnings;
            }
            EXPECT_EQ(warnings, 1u);
            EXPECT_FALSE(fs::exists(path));
            std::vector<std::string> aside = test::listing(stores);
            std::erase_if(aside, [&](const std::string& name) {
                return !name.starts_with(path.filename().string() + ".damaged-");
            });
            ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(test::listing(stores));
            EXPECT_EQ(fs::file_size(stores / aside.front()), size);
        }

        app.terminate();
        EXPECT_EQ(app.wait_exit(), 0) << app.err();
    }
}

// Logout sends SIGTERM, a terminal Ctrl+C SIGINT: either ends the program as the tray's Quit
// does, and what it made in the runtime folder (its socket, the tray icon's folder) goes with it.
TEST(BinaryTest, TerminationSignalsEndTheProgramAsQuitDoesAndLeaveNothingBehind) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        BinarySandbox box;
        Launch running(box, "running");
        ASSERT_TRUE(test::eventually([&] { return !running.running() || setup_completed(box); }, kStartDeadline, kPoll))
            << running.err();
        ASSERT_TRUE(running.running()) << "exited early:\n" << running.err();
        // Ours: the socket and the tray icon's folder (the sound library keeps a folder of its own there).
        const auto ours = [&] {
            std::vector<std::string> names = test::listing(box.root() / "runtime");
            std::erase_if(names, [](const std::string& name) {
                return !name.ends_with(".sock") && name.find("-tray-") == std::string::npos;
            });
            return names;
        };
        EXPECT_EQ(ours().size(), 2u) << ::testing::PrintToString(test::listing(box.root() / "runtime"));

        ::kill(running.pid(), signal);
        EXPECT_EQ(running.wait_exit(), 0) << running.err();
        EXPECT_EQ(ours(), std::vector<std::string>{});
        EXPECT_NE(read_file(box.day_file()).find("termination requested by the desktop"), std::string::npos);
    }
}

// Whether the program (past its exec: before it, the forked test process's handlers count) has
// a handler of its own for `signal`, by its caught-signal mask in /proc.
bool catches(pid_t pid, int signal) {
    std::error_code none;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (fs::read_symlink(proc / "exe", none) != fs::weakly_canonical(TAVRIN_BINARY, none)) return false;
    std::istringstream status(read_file(proc / "status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1u;
    }
    return false;
}

// Logout or Ctrl+C while the program is still starting: at each point of the start the signal
// is taken the way a running program takes it, and nothing is left in the runtime folder.
TEST(BinaryTest, ATerminationSignalDuringTheStartEndsItCleanly) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    struct Point {
        const char* name;
        int signal;
        // When the signal goes, for the launch in `box`.
        std::function<bool(const BinarySandbox& box, pid_t pid)> reached;
    };
    const auto sockets = [](const BinarySandbox& box) {
        std::vector<std::string> names = test::listing(box.root() / "runtime");
        std::erase_if(names, [](const std::string& name) { return !name.ends_with(".sock"); });
        return names;
    };
    const Point points[] = {
        // The first line of main has run: no logger, no plug-in yet.
        {"MainEntered", SIGTERM, [](const BinarySandbox&, pid_t pid) { return catches(pid, SIGTERM); }},
        {"MainEnteredInterrupt", SIGINT, [](const BinarySandbox&, pid_t pid) { return catches(pid, SIGINT); }},
        {"LoggerStarted", SIGTERM, [](const BinarySandbox& box, pid_t) { return fs::exists(box.day_file()); }},
        {"InstanceSocketMade", SIGTERM,
         [&](const BinarySandbox& box, pid_t) { return !sockets(box).empty(); }},
        {"SetUpStarted", SIGTERM,
         [](const BinarySandbox& box, pid_t) {
             return read_file(box.day_file()).find("App setup START") != std::string::npos;
         }},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        BinarySandbox box;
        Launch starting(box, point.name);
        // Looked at as often as it can be: the points come a few milliseconds apart.
        ASSERT_TRUE(test::eventually([&] { return !starting.running() || point.reached(box, starting.pid()); },
                                     kStartDeadline, 1ms))
            << starting.err();
        ASSERT_TRUE(starting.running()) << "exited early:\n" << starting.err();
        ::kill(starting.pid(), point.signal);
        EXPECT_EQ(starting.wait_exit(), 0) << starting.err();
        EXPECT_EQ(sockets(box), std::vector<std::string>{});
        EXPECT_NE(read_file(box.day_file()).find("termination requested by the desktop"), std::string::npos);
    }
}

// No tray host on this display, and a runtime folder where the tray icon's image cannot go:
// the set-up step fails, and the user reads why on standard error, as for a failed build.
TEST(BinaryTest, ASetUpFailureIsPrintedTwiceLoggedAndExitsWithOne) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under Xvfb";
    BinarySandbox box;
    const fs::path blocked = box.root() / "runtime-is-a-file";
    std::ofstream(blocked) << "x";
    Launch failing(box, "setupfail", {{"XDG_RUNTIME_DIR", blocked.string()}});
    EXPECT_EQ(failing.wait_exit(), 1);
    std::istringstream lines(failing.err());
    std::vector<std::string> err;
    for (std::string line; std::getline(lines, line);) err.push_back(line);
    ASSERT_GE(err.size(), 2u) << failing.err();
    const std::string built = err[err.size() - 2];
    const std::string prefix = "Tavrin failed to build: ";
    ASSERT_TRUE(built.starts_with(prefix)) << failing.err();
    const std::string reason = built.substr(prefix.size());
    EXPECT_NE(reason.find("tray icon"), std::string::npos) << reason;
    EXPECT_EQ(err.back(), "Tavrin failed to start: " + reason);

    const std::string log = read_file(box.day_file());
    EXPECT_NE(log.find("❌ APPLICATION_BUILD FAILED: error while building the desktop application: " + reason),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Application build failed | stage=application_build, total_startup_time_ms="),
              std::string::npos);
}

}  // namespace
}  // namespace tavrin
