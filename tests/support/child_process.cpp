/*
 * Starts a program through posix_spawn with its standard input and output on two pipes, so a test
 * can write lines to it, read its output line by line against a deadline, and wait for its exit
 * code. Output read ahead of a line break stays in buffered_ between read_line calls. The exit
 * code that wait records tells the destructor whether the child still has to be killed and reaped.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace tavrin::test_support {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the four pipe ends out of the child; the dup2 actions below give it
    // fresh descriptors 0 and 1, which do not carry that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // posix_spawn takes non-const char*, so the arguments are copied and their data() pointers
    // listed, ending with the required null.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the input pipe and the read end of the output pipe.
    to_child_ = in[1];
    from_child_ = out[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn failed for " + program);
}

ChildProcess::~ChildProcess() {
    // A child that wait has already reaped is left alone; any other is killed and reaped so no
    // zombie outlives the test.
    if (!exit_code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
}

void ChildProcess::write_line(const std::string& line) {
    const std::string text = line + "\n";
    // One write call; a partial write throws instead of being retried.
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("writing to the child failed");
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A line already buffered is returned before any wait, so several lines from one read come
        // back one per call.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        // A tail without a line break is cut at the limit: 2.5 MiB with no break gives 1 MiB, 1
        // MiB, then waits for more.
        if (buffered_.size() >= kMaxLineBytes) {
            std::string piece = buffered_.substr(0, kMaxLineBytes);
            buffered_.erase(0, kMaxLineBytes);
            return piece;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{from_child_, POLLIN, 0};
        // A time-out or an interrupted poll loops back, so the remaining time is measured again
        // and an expired deadline returns none.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
        // End of output or a read error gives none; an unfinished tail stays in buffered_.
        if (got <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child killed by signal 9 reports 128 + 9 = 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Checks every 10 ms without blocking; once exit_code_ is set, later calls return it at
        // once.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
}

}  // namespace tavrin::test_support
