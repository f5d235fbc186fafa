#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/headless/headless_backend.hpp"
#include "framework/plugins.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
        arrived_.notify_all();
    }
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
        std::string pattern = (fs::temp_directory_path() / "tavrin-single-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_dir_ = old;
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        // Unique per test and process: a listening primary of the same name would end this process.
        static int next = 0;
        identifier_ = "com.tavrin.single." + std::to_string(::getpid()) + "." + std::to_string(++next);
    }
    void TearDown() override {
        if (saved_runtime_dir_) {
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Builds the primary instance; its main thread's id is known once the set-up hook has run.
    std::unique_ptr<fw::headless::HeadlessRunner> start_primary() {
        auto backend = std::make_unique<fw::headless::HeadlessBackend>();
        auto* raw = backend.get();
        fw::AppBuilder builder(std::move(backend));
        builder.store_directory(root_ / "data")
            .plugin(fw::plugins::single_instance(
                [this](fw::AppHandle&, const std::vector<std::string>& args, const std::string& cwd) {
                    launches_.add(Launch{args, cwd, std::this_thread::get_id()});
                }))
            .setup([this](fw::AppHandle&) {
                std::lock_guard lock(main_mutex_);
                main_thread_ = std::this_thread::get_id();
                main_known_.notify_all();
                return fw::Status{};
            });
        auto app = builder.build(fw::AppContext{identifier_, "Single", "1.0.0", {}, {}});
        if (!app.ok()) throw std::runtime_error(app.error());
        auto runner = std::make_unique<fw::headless::HeadlessRunner>(std::move(app.value()), raw);
        std::unique_lock lock(main_mutex_);
        main_known_.wait_for(lock, 10s, [&] { return main_thread_ != std::thread::id(); });
        return runner;
    }

    fs::path socket() const { return fw::plugins::single_instance_socket_path(identifier_); }

    fs::path root_;
    std::optional<std::string> saved_runtime_dir_;
    std::string identifier_;
    Launches launches_;
    std::mutex main_mutex_;
    std::condition_variable main_known_;
    std::thread::id main_thread_;
};

TEST_F(SingleInstanceTest, SocketLivesInTheRuntimeDirNamedAfterTheIdentifier) {
    EXPECT_EQ(socket(), root_ / (identifier_ + ".sock"));
}

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndFolderToTheCallbackOnTheMainThread) {
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin"}, "/nowhere"));

    auto primary = start_primary();
    ASSERT_NE(main_thread_, std::thread::id());
    ASSERT_TRUE(fw::plugins::notify_running_instance(socket(), {"/usr/bin/tavrin", "--flag", "naïve"}, "/home/me/work"));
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

    primary->stop();
    primary.reset();
    // The primary leaves no socket behind: a later start becomes the primary at once.
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin"}, "/"));
}

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

TEST_F(SingleInstanceTest, ASecondProcessHandsOverAndEndsWithCodeZeroWithoutStarting) {
    auto primary = start_primary();
    auto second_launch = [this] {
        fw::AppBuilder builder(std::make_unique<fw::headless::HeadlessBackend>());
        builder.store_directory(root_ / "second")
            .plugin(fw::plugins::single_instance(nullptr))
            .setup([](fw::AppHandle&) -> fw::Status { std::_Exit(3); });
        auto app = builder.build(fw::AppContext{identifier_, "Single", "1.0.0", {}, {}});
        // Reaching this line means the second process went on starting.
        std::_Exit(app.ok() ? 4 : 5);
    };
    // The child is forked as it stands, so it meets the primary this process runs; it only
    // builds and hands over, which is safe beside the parked threads of the primary.
    const std::string style = ::testing::FLAGS_gtest_death_test_style;
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(second_launch(), ::testing::ExitedWithCode(0), "");
    ::testing::FLAGS_gtest_death_test_style = style;

    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, own_command_line());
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
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(socket()));
    EXPECT_FALSE(fw::plugins::notify_running_instance(socket(), {"tavrin"}, "/"));

    auto primary = start_primary();
    ASSERT_TRUE(fw::plugins::notify_running_instance(socket(), {"tavrin", "again"}, "/tmp"));
    auto launch = launches_.wait_for(0);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->args, (std::vector<std::string>{"tavrin", "again"}));
    EXPECT_EQ(launch->cwd, "/tmp");
    primary->stop();
}

}  // namespace
