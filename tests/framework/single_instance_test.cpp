/*
 * Integration tests for the single-instance plug-in. A primary app, built on the headless backend,
 * listens on a Unix socket in a per-user folder. Later launches, made either through
 * notify_running_instance or by starting a fresh copy of this test program, hand over their
 * arguments and working directory, and the plug-in's callback must receive them on the primary's
 * main thread. Each fixture test gets a unique identifier with XDG_RUNTIME_DIR pointed at its
 * temporary folder, and start_primary blocks until the set-up hook has recorded the main thread's
 * id. Further cases cover stale socket files, idle or trickling clients, malformed lines and their
 * rate-limited log, a listener owned by another user, and how the socket folder is chosen and made
 * private.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../framework/core/own_command_line.hpp"
#include "support/case_name.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_test_env.hpp"
#include "support/unix_socket.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/plugins.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::test::ScopedEnv;
using tavrin::test::TempDir;

// One hand-over as the callback saw it, including the thread it ran on.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    std::thread::id thread;
};

// Collects the launches handed over to the primary instance.
class Launches {
public:
    void add(Launch launch) {
        std::lock_guard lock(mutex_);
        launches_.push_back(std::move(launch));
        // Wakes every waiter; each one rechecks the count under the mutex.
        arrived_.notify_all();
    }
    // Waits up to 10 s until more than `index` launches have arrived, then returns a copy of entry
    // `index` (0 is the first hand-over), or nullopt on timeout.
    std::optional<Launch> wait_for(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, 10s, [&] { return launches_.size() > index; })) return std::nullopt;
        return launches_[index];
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Launch> launches_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unique per test and process: a listening primary of the same name would end this process.
        static int next = 0;
        // For example, pid 4242 running its third fixture test gets "com.tavrin.single.4242.3".
        identifier_ = "com.tavrin.single." + std::to_string(::getpid()) + "." + std::to_string(++next);
    }
    // Builds the primary instance; its main thread's id is known once the set-up hook has run.
    std::unique_ptr<fw::headless::HeadlessRunner> start_primary() {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        // The raw pointer is kept because ownership of the backend moves into the builder, and the
        // runner is given the pointer alongside the built app.
        auto* raw = backend.get();
        fw::AppBuilder builder(std::move(backend));
        builder.store_directory(root_ / "data")
            .plugin(fw::plugins::single_instance(
                [this](fw::AppHandle&, const std::vector<std::string>& args, const std::string& cwd) {
                    // Records the calling thread so tests can check that hand-overs run on the
                    // main thread.
                    launches_.add(Launch{args, cwd, std::this_thread::get_id()});
                }))
            .setup([this](fw::AppHandle&) {
                std::lock_guard lock(main_mutex_);
                // Publishes the main thread's id for start_primary, which waits on main_known_
                // below.
                main_thread_ = std::this_thread::get_id();
                main_known_.notify_all();
                return fw::Status{};
            });
        auto app = builder.build(fw::AppContext{identifier_, "Single", "1.0.0", {}, {}, {}});
        if (!app.ok()) throw std::runtime_error(app.error());
        auto runner = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), raw);
        std::unique_lock lock(main_mutex_);
        // Waits at most 10 s; on timeout main_thread_ stays default-constructed, which tests catch
        // by asserting it is not empty.
        main_known_.wait_for(lock, 10s, [&] { return main_thread_ != std::thread::id(); });
        return runner;
    }

    fs::path socket() const { return fw::plugins::single_instance_socket_path(identifier_); }

    // Member order matters: temp_ is built before root_ reads its path, and runtime_dir_ then sets
    // XDG_RUNTIME_DIR to that folder before any test works out the socket path.
    TempDir temp_{"tavrin-single"};
    const fs::path root_ = temp_.path();
    const ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", root_.string()};
    std::string identifier_;
    Launches launches_;
    std::mutex main_mutex_;
    std::condition_variable main_known_;
    std::thread::id main_thread_;
};

TEST_F(SingleInstanceTest, SocketLivesInTheRuntimeDirNamedAfterTheIdentifier) {
    // With XDG_RUNTIME_DIR set to the test folder, the socket is "<identifier>.sock" directly
    // inside it.
    EXPECT_EQ(socket(), root_ / (identifier_ + ".sock"));
}

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndFolderToTheCallbackOnTheMainThread) {
    // With no primary running, notify returns false, which tells a caller to start as the primary
    // itself.
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin"}, "/nowhere"));

    auto primary = start_primary();
    ASSERT_NE(main_thread_, std::thread::id());
    ASSERT_TRUE(
        fw::plugins::notify_running_instance(socket(), {"/usr/bin/tavrin", "--flag", "naïve"}, "/home/me/work"));
    ASSERT_TRUE(fw::plugins::notify_running_instance(socket(), {}, ""));

    auto first = launches_.wait_for(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->args, (std::vector<std::string>{"/usr/bin/tavrin", "--flag", "naïve"}));
    EXPECT_EQ(first->cwd, "/home/me/work");
    EXPECT_EQ(first->thread, main_thread_);
    auto second = launches_.wait_for(1);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->args.empty());
    EXPECT_EQ(second->cwd, "");

    // The runner is stopped and destroyed before the checks, so its teardown has run by the time
    // the socket's absence is tested.
    primary->stop();
    primary.reset();
    // The primary leaves no socket behind: a later start becomes the primary at once.
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin"}, "/"));
}

// A second launch, as a user starts one: a fresh process of this test program runs the case
// below, which builds an application with the plug-in and reaches its set-up only when it became
// the primary. A fork of this process would not do: it is full of the primary's threads.
constexpr std::string_view kIdentifierFlag = "--second-launch-identifier=";
constexpr std::string_view kRootFlag = "--second-launch-root=";

// Returns the text after the first argument that starts with `flag`, or nullopt if no argument
// does.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& arg : args) {
        if (arg.starts_with(flag)) return arg.substr(flag.size());
    }
    return std::nullopt;
}

// Runs only through run_second_launch: the DISABLED_ prefix keeps it out of normal runs, and the
// flags carry the identifier and folder. Exit codes: 3 if set-up ran (this process became a
// primary), 4 if build succeeded without reaching set-up, 5 if build failed, with its error
// printed. std::_Exit skips gtest's own exit path, so the chosen code reaches the parent
// unchanged.
TEST(SecondLaunch, DISABLED_BuildsAnApplicationWithThePlugin) {
    const auto args = fw::detail::own_command_line();
    const auto identifier = flag_value(args, kIdentifierFlag);
    const auto root = flag_value(args, kRootFlag);
    ASSERT_TRUE(identifier && root) << "started without its identifier and folder";
    fw::AppBuilder builder(std::make_unique<fw::headless::HeadlessBackend>());
    // A store folder of its own under the shared root, apart from the primary's "data".
    builder.store_directory(fs::path(*root) / "second")
        .plugin(fw::plugins::single_instance(nullptr))
        .setup([](fw::AppHandle&) -> fw::Status { std::_Exit(3); });
    auto app = builder.build(fw::AppContext{*identifier, "Single", "1.0.0", {}, {}, {}});
    if (!app.ok()) std::printf("%s\n", app.error().c_str());
    // std::_Exit does not flush stdio, so the printed error is flushed here for the parent to
    // read.
    std::fflush(nullptr);
    // Reaching this line means the second process went on starting.
    std::_Exit(app.ok() ? 4 : 5);
}

// What a second process did: its exit code, what it printed and the arguments it was started with.
struct SecondProcess {
    // Stays -1 when the child does not exit within the wait.
    int exit_code = -1;
    std::string printed;
    std::vector<std::string> args;
};

// Starts this program again with gtest flags that run only the disabled case, collects its output
// until read_line gives nothing (60 s per line), then waits up to 60 s for the exit code. The
// argument list is kept because a hand-over must deliver exactly these arguments.
SecondProcess run_second_launch(const std::string& identifier, const fs::path& root) {
    const std::string program = fw::detail::own_executable().string();
    SecondProcess launch;
    launch.args = {program, "--gtest_also_run_disabled_tests",
                   "--gtest_filter=SecondLaunch.DISABLED_BuildsAnApplicationWithThePlugin",
                   std::string(kIdentifierFlag) + identifier, std::string(kRootFlag) + root.string()};
    ::tavrin::test_support::ChildProcess child(program, launch.args);
    while (auto line = child.read_line(60s)) launch.printed += *line + "\n";
    launch.exit_code = child.wait(60s).value_or(-1);
    return launch;
}

TEST_F(SingleInstanceTest, ASecondProcessHandsOverAndEndsWithCodeZeroWithoutStarting) {
    auto primary = start_primary();
    const SecondProcess second = run_second_launch(identifier_, root_);
    // A hand-over is expected to end the child with code 0, which differs from the codes 3, 4 and
    // 5 that the child case itself uses.
    EXPECT_EQ(second.exit_code, 0) << second.printed;

    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, second.args);
    // The child inherits this process's working directory, so the hand-over must report that
    // folder.
    EXPECT_EQ(launch->cwd, fs::current_path().string());
    EXPECT_EQ(launch->thread, main_thread_);
    primary->stop();
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsRecovered) {
    // A crashed instance: the socket file is there, nobody listens on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy copies at most size-1 bytes into a zeroed address, so the last byte stays a
    // terminator.
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    // Binding without ever calling listen, then closing, leaves a socket file on which connections
    // are refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(socket()));
    // A refused connection counts as no primary running.
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin"}, "/"));

    // The primary must take over the stale path rather than fail because a file is already there.
    auto primary = start_primary();
    ASSERT_TRUE(fw::plugins::notify_running_instance(socket(), {"tavrin", "again"}, "/tmp"));
    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, (std::vector<std::string>{"tavrin", "again"}));
    EXPECT_EQ(launch->cwd, "/tmp");
    primary->stop();
}

int connect_to(const fs::path& path) { return ::tavrin::test::connect_unix_socket(path); }

// Whether the other end closed `fd` before the deadline.
bool closed_by_peer(int fd, std::chrono::seconds deadline) {
    // Waits for readability until the deadline. A recv of 0 bytes means an orderly close; data, an
    // error or a timeout counts as not closed.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Nine idle connections and one trickling connection are held open while a real second launch
// runs, and that launch must still hand over.
TEST_F(SingleInstanceTest, SlowAndSilentClientsDoNotStopARealSecondLaunch) {
    auto primary = start_primary();
    std::vector<int> silent;
    for (int i = 0; i < 9; ++i) {
        int fd = connect_to(socket());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // A byte every 1.5 s, never a whole line.
    std::atomic<bool> stop_slow{false};
    int slow = connect_to(socket());
    ASSERT_GE(slow, 0);
    std::thread slow_client([&] {
        while (!stop_slow) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and that
            // error ends the thread.
            if (::send(slow, "{", 1, MSG_NOSIGNAL) != 1) return;
            (void)tavrin::test::eventually([&] { return stop_slow.load(); }, 1500ms, 100ms);
        }
    });

    const SecondProcess second = run_second_launch(identifier_, root_);
    EXPECT_EQ(second.exit_code, 0) << second.printed;
    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, second.args);

    // Each of them is dropped after a short while rather than held.
    for (int fd : silent) EXPECT_TRUE(closed_by_peer(fd, 10s));
    stop_slow = true;
    slow_client.join();
    for (int fd : silent) ::close(fd);
    ::close(slow);

    // A flood beyond what is served at once pushes out the oldest, never the newest launch.
    std::vector<int> flood;
    // Forty connections are opened and held; failed connects are skipped, since the listen backlog
    // may refuse some.
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to(socket());
        if (fd >= 0) flood.push_back(fd);
    }
    // A launch arriving after the flood must still be served; it becomes the second recorded
    // hand-over.
    EXPECT_TRUE(fw::plugins::notify_running_instance(socket(), {"after", "flood"}, "/"));
    for (int fd : flood) ::close(fd);
    auto after = launches_.wait_for(1);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->args, (std::vector<std::string>{"after", "flood"}));
    primary->stop();
}

TEST_F(SingleInstanceTest, ALaunchNobodyAcknowledgesSaysSoAndFails) {
    // Someone of this user listens and reads, but never answers.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The listener never accepts or writes, so the child's hand-over is never acknowledged.
    ASSERT_EQ(::listen(listener, 8), 0);

    const SecondProcess second = run_second_launch(identifier_, root_);
    // The child must give up, print why, and leave through the failed-build path with code 5.
    EXPECT_EQ(second.exit_code, 5) << second.printed;
    EXPECT_NE(second.printed.find("did not acknowledge"), std::string::npos) << second.printed;
    ::close(listener);
}

// Lines on the socket that are not a launch, by the thousand: each is refused, the log tells
// them in one line per burst with a count, and a real second launch is still taken.
struct RefusedLineCase {
    // The name becomes the test case suffix through CaseName.
    const char* name;
    std::string line;  // without its line feed
};

using tavrin::test_support::PrintTo;

class SingleInstanceRefusedLines : public SingleInstanceTest,
                                   public ::testing::WithParamInterface<RefusedLineCase> {};

// The refusals a run of log lines tells: one for each line, and those it says were held back.
std::size_t refusals_told(const std::vector<std::string>& lines) {
    constexpr std::string_view kHeld = " more ignored since the last line";
    std::size_t told = 0;
    for (const auto& message : lines) {
        ++told;
        const auto note = message.find(kHeld);
        // For example, a message ending "; 37 more ignored since the last line" counts 1 + 37 =
        // 38; the number is the text between the last "; " before the note and the note itself.
        const auto start = note == std::string::npos ? std::string::npos : message.rfind("; ", note);
        if (start != std::string::npos) told += std::stoul(message.substr(start + 2, note - start - 2));
    }
    return told;
}

TEST_P(SingleInstanceRefusedLines, AreLoggedOnceABurstWithTheirCount) {
    tavrin::test::CapturedLog log;
    auto primary = start_primary();
    const std::string line = GetParam().line + "\n";
    // One at a time, each answered by the listener's close, so every one of them is read.
    std::size_t sent = 0;
    // A line counts as sent only when it was written whole and the primary then closed the
    // connection, showing it was read and refused.
    const auto send_one = [&] {
        const int fd = connect_to(socket());
        if (fd < 0) return false;
        const bool whole = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
        const bool refused = whole && closed_by_peer(fd, 10s);
        ::close(fd);
        if (refused) ++sent;
        return refused;
    };
    // Only captured messages under the "fw::single_instance" target are counted.
    const auto lines = [&] { return log.messages("fw::single_instance"); };

    const auto started = std::chrono::steady_clock::now();
    constexpr int kFlood = 2000;
    // The primary must read and refuse 2000 lines in a row.
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(send_one()) << "line " << i;
    // The burst's last refusals are told by the first line after it: one more now and then
    // until that line comes.
    ASSERT_TRUE(tavrin::test::eventually(
        [&] {
            (void)send_one();
            // Sends one more refusal every 200 ms, for up to 20 s, until the log accounts for
            // every refusal sent, since held-back counts show up only with the next logged line.
            return refusals_told(lines()) == sent;
        },
        20s, 200ms))
        << refusals_told(lines()) << " of " << sent << " told";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

    EXPECT_TRUE(fw::plugins::notify_running_instance(socket(), {"after", "garbage"}, "/"));
    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, (std::vector<std::string>{"after", "garbage"}));
    primary->stop();

    const auto told = lines();
    // One line a second at most, whatever the count.
    EXPECT_LE(told.size(), static_cast<std::size_t>(seconds.count()) + 2) << ::testing::PrintToString(told);
    EXPECT_GE(sent, static_cast<std::size_t>(kFlood));
    bool counted = false;
    for (const auto& message : told) {
        SCOPED_TRACE(message);
        // rfind with position 0 is a starts-with test. Every line must begin with the fixed phrase
        // and stay under 120 characters, whatever the refused input held.
        EXPECT_EQ(message.rfind("ignored a malformed second-launch message", 0), 0u);
        EXPECT_LT(message.size(), 120u);
        if (message.find(" more ignored since the last line") != std::string::npos) counted = true;
    }
    EXPECT_TRUE(counted) << "the burst's held lines were never counted";
}

// The cases are: text that is not JSON, JSON whose fields have the wrong types, and a line with a
// carriage return and terminal escape codes made to look like a log entry.
INSTANTIATE_TEST_SUITE_P(
    Lines, SingleInstanceRefusedLines,
    ::testing::Values(RefusedLineCase{"NotJson", "garbage"},
                      RefusedLineCase{"JsonThatIsNoLaunch", R"({"args":"tavrin","cwd":7})"},
                      RefusedLineCase{"ForgedLogLine",
                                      "x\r[2099-01-01][00:00:00][ERROR][tavrin_app_lib] FORGED \x1b[31m"}),
    tavrin::test_support::CaseName{});

// Needs root: a forked child binds the socket path, hands the file to uid 54321, switches to that
// user and listens, then reports the bytes each connection sent through a pipe.
TEST_F(SingleInstanceTest, AListenerOfAnotherUserIsNeverSentTheLaunch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a listener of another user";
    constexpr uid_t kOtherUser = 54321;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Flushes before fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    // The child never returns to the test; exit codes 10 to 14 tell which step failed.
    if (squatter == 0) {
        ::close(report[0]);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(10);
        if (::chown(socket().c_str(), kOtherUser, kOtherUser) != 0) ::_exit(11);
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(12);
        if (::listen(fd, 8) != 0) ::_exit(13);
        for (;;) {
            int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) continue;
            // Reports each connection with the bytes it got before the other side closed.
            std::size_t received = 0;
            char buffer[4096];
            for (;;) {
                pollfd ready{client, POLLIN, 0};
                // Reads until the client closes, an error occurs, or 10 s pass with no data.
                if (::poll(&ready, 1, 10000) <= 0) break;
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received += static_cast<std::size_t>(n);
            }
            ::close(client);
            const std::string line = std::to_string(received) + "\n";
            if (::write(report[1], line.data(), line.size()) < 0) ::_exit(14);
        }
    }
    ::close(report[1]);
    // Waits up to 2 s for the child to create the socket file.
    ASSERT_TRUE(std::filesystem::exists(socket()) || [&] {
        (void)tavrin::test::eventually([&] { return fs::exists(socket()); }, 2s, 10ms);
        return fs::exists(socket());
    }());
    // The socket exists before listen: wait until it answers.
    for (int i = 0; i < 500; ++i) {
        // Up to 500 tries 10 ms apart, about 5 s in all; this probe is the first of the three
        // connections the child reports.
        int probe = connect_to(socket());
        if (probe >= 0) {
            ::close(probe);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }

    const SecondProcess second = run_second_launch(identifier_, root_);
    EXPECT_EQ(second.exit_code, 5) << second.printed;
    // The child must check the socket's owner and refuse with that uid in its message.
    EXPECT_NE(second.printed.find("held by another user (uid 54321)"), std::string::npos) << second.printed;
    // A direct notify must refuse the foreign listener in the same way.
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin", "secret"}, "/home/me"));

    // The squatter reports each connection once the other side has closed it.
    std::string reports;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Collects report lines until there are three or 20 s pass, polling 100 ms at a time.
    while (std::count(reports.begin(), reports.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{report[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reports.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(report[0]);
    // The probe and both launches connected; none of them sent a byte.
    EXPECT_EQ(reports, "0\n0\n0\n");
}

struct FolderCase {
    std::string label;
    // Prepares the environment under `root`; returns the socket path expected.
    std::function<fs::path(const fs::path& root, const std::string& identifier)> prepare;
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class SingleInstanceFolderTest : public ::testing::TestWithParam<FolderCase> {
protected:
    TempDir temp_{"tavrin-folder"};
    const fs::path root_ = temp_.path();
    // All three variables start unset in each case, so prepare sets only what its case needs.
    const ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
    const ScopedEnv cache_home_{"XDG_CACHE_HOME", std::nullopt};
    const ScopedEnv home_{"HOME", std::nullopt};
};

TEST_P(SingleInstanceFolderTest, TheSocketLivesInAFolderOnlyTheUserCanReach) {
    const std::string identifier = "com.tavrin.folder." + std::to_string(::getpid());
    const fs::path expected = GetParam().prepare(root_, identifier);
    const fs::path socket = fw::plugins::single_instance_socket_path(identifier);
    EXPECT_EQ(socket, expected);

    // claim_private_folder must leave the folder owned by the effective user with mode 0700; lstat
    // is used so a symlink would be seen as itself and not followed.
    ASSERT_TRUE(fw::plugins::claim_private_folder(socket.parent_path()).ok());
    struct stat info {};
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Removes the per-user folder the last case can create, since it lies outside root_.
    fs::remove_all(fs::temp_directory_path() / (identifier + "-" + std::to_string(::geteuid())));
}

// Expected choices: a private XDG_RUNTIME_DIR is used directly; without one, the path is
// $HOME/.cache/<id>/instance.sock; a world-writable sticky runtime folder or a relative path is
// passed over for XDG_CACHE_HOME; with none of these, it is <temp>/<id>-<euid>/instance.sock.
INSTANTIATE_TEST_SUITE_P(Environments, SingleInstanceFolderTest,
                         ::testing::Values(FolderCase{"PrivateRuntimeFolder",
                                                      [](const fs::path& root, const std::string& id) {
                                                          fs::create_directory(root / "run");
                                                          fs::permissions(root / "run", fs::perms::owner_all);
                                                          ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
                                                          return root / "run" / (id + ".sock");
                                                      }},
                                           FolderCase{"NoRuntimeFolderUsesTheCacheFolder",
                                                      [](const fs::path& root, const std::string& id) {
                                                          ::setenv("HOME", (root / "home").c_str(), 1);
                                                          return root / "home" / ".cache" / id / "instance.sock";
                                                      }},
                                           FolderCase{"SharedRuntimeFolderIsPassedOver",
                                                      [](const fs::path& root, const std::string& id) {
                                                          fs::create_directory(root / "shared");
                                                          fs::permissions(root / "shared",
                                                                          fs::perms::all | fs::perms::sticky_bit);
                                                          ::setenv("XDG_RUNTIME_DIR", (root / "shared").c_str(), 1);
                                                          ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
                                                          return root / "cache" / id / "instance.sock";
                                                      }},
                                           FolderCase{"RelativeRuntimeFolderIsPassedOver",
                                                      [](const fs::path& root, const std::string& id) {
                                                          ::setenv("XDG_RUNTIME_DIR", "run", 1);
                                                          ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
                                                          return root / "cache" / id / "instance.sock";
                                                      }},
                                           FolderCase{"NoHomeAtAllUsesAPerUserFolder",
                                                      [](const fs::path&, const std::string& id) {
                                                          return fs::temp_directory_path() /
                                                                 (id + "-" + std::to_string(::geteuid())) /
                                                                 "instance.sock";
                                                      }}),
                         [](const auto& test_info) { return test_info.param.label; });

TEST_F(SingleInstanceTest, AFolderThatIsNotTheUsersAloneIsRefusedOrMadePrivate) {
    // Loosened by mistake but ours: tightened.
    fs::create_directory(root_ / "loose");
    // Mode rwxrwxr-- (0774) on a folder the user owns must be narrowed to 0700.
    fs::permissions(root_ / "loose", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
    ASSERT_TRUE(fw::plugins::claim_private_folder(root_ / "loose").ok());
    EXPECT_EQ(fs::status(root_ / "loose").permissions(), fs::perms::owner_all);

    // A link planted where the folder should be.
    fs::create_directory(root_ / "elsewhere");
    // A symlink is refused even when it points to a folder this user owns.
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "planted");
    EXPECT_FALSE(fw::plugins::claim_private_folder(root_ / "planted").ok());

    if (::geteuid() == 0) {
        fs::create_directory(root_ / "theirs");
        ASSERT_EQ(::chown((root_ / "theirs").c_str(), 54321, 54321), 0);
        // Only root can create a folder owned by uid 54321; claiming it must fail and name that
        // uid.
        auto claimed = fw::plugins::claim_private_folder(root_ / "theirs");
        ASSERT_FALSE(claimed.ok());
        EXPECT_NE(claimed.error().find("another user (uid 54321)"), std::string::npos) << claimed.error();
        // The plug-in refuses to start on such a folder rather than use it.
        ::setenv("XDG_RUNTIME_DIR", "", 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "theirs-cache").c_str(), 1);
        fs::create_directory(root_ / "theirs-cache");
        fs::create_directory(root_ / "theirs-cache" / identifier_);
        ASSERT_EQ(::chown((root_ / "theirs-cache" / identifier_).c_str(), 54321, 54321), 0);
        const SecondProcess second = run_second_launch(identifier_, root_);
        EXPECT_EQ(second.exit_code, 5) << second.printed;
        EXPECT_NE(second.printed.find("belongs to another user"), std::string::npos) << second.printed;
        ::unsetenv("XDG_CACHE_HOME");
    }
}

}  // namespace
