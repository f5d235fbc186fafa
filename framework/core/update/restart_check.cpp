/*
 * Checks, before a restart, that the newly installed program starts. prepare_restart runs it with
 * the start-check variable set; in the started program answer_start_check prints its version and
 * exits at once. ask collects that answer within a deadline and kills the program when the time is
 * up, and judge accepts only a clean exit whose first line is a version, the announced one when a
 * record names it. When the check fails and a record exists, the kept old program is put back
 * through roll_back.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/update.hpp"
#include "pending_files.hpp"

// The current environment is copied from here into the started program's environment.
extern char** environ;

namespace fw::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ended tells whether the program exited before the deadline; status is what waitpid reported;
// output is what it wrote to standard output.
struct Answer {
    bool ended = false;
    int status = 0;
    std::string output;
};

// Runs `program` with the start-check variable set and reads what it says until it ends or the
// time is up (then it is killed).
Result<Answer> ask(const fs::path& program, std::chrono::milliseconds wait) {
    int pipe_fds[2];
    // Both ends are close-on-exec, so only the copy made on standard output reaches the started
    // program.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(std::string("no pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kStartCheckVariable) + "=1");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = program.string();
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return err(std::string("it cannot be started: ") + std::strerror(spawned));
    }

    Answer answer;
    const auto deadline = Clock::now() + wait;
    bool open = true;
    while (Clock::now() < deadline) {
        if (open) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{pipe_fds[0], POLLIN, 0};
            // The poll waits for what is left of the deadline, but at least 1 ms, so a zero
            // timeout never spins.
            const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(1, left.count())));
            if (ready > 0) {
                char buffer[256];
                const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
                // Output is kept only while under 4096 bytes, so it can end up to 255 bytes over
                // that.
                if (got > 0 && answer.output.size() < 4096) answer.output.append(buffer, static_cast<std::size_t>(got));
                if (got == 0) open = false;
            } else if (ready < 0 && errno != EINTR) {
                open = false;
            }
        }
        // WNOHANG reaps the program only when it has already ended.
        const pid_t done = ::waitpid(pid, &answer.status, WNOHANG);
        if (done == pid) {
            answer.ended = true;
            break;
        }
        // With the pipe closed, a 10 ms pause keeps the loop from spinning while it waits for the
        // exit.
        if (!open) ::poll(nullptr, 0, 10);
    }
    ::close(pipe_fds[0]);
    if (!answer.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &answer.status, 0);
    }
    return answer;
}

// A program that answers prints a version (the announced one, when a record says) and ends
// with 0.
Status judge(const Answer& answer, std::chrono::milliseconds wait, const std::string& announced) {
    // A timeout is judged first, then a signal, then a non-zero exit, then the answer itself.
    if (!answer.ended) return err("it did not answer within " + std::to_string(wait.count()) + " ms");
    if (WIFSIGNALED(answer.status)) return err("it crashed (signal " + std::to_string(WTERMSIG(answer.status)) + ")");
    if (!WIFEXITED(answer.status) || WEXITSTATUS(answer.status) != 0)
        return err("it ended with exit code " + std::to_string(WEXITSTATUS(answer.status)));
    // Only the first line counts: "2.1.0\nmore" gives "2.1.0", and output without a newline is
    // taken whole.
    const std::string line = answer.output.substr(0, answer.output.find('\n'));
    if (!SemanticVersion::parse(line)) return err("it did not answer with its version");
    if (!announced.empty() && line != announced)
        return err("it answers version " + line + ", not the announced " + announced);
    return {};
}

}  // namespace

void answer_start_check(std::string_view version) {
    const char* asked = std::getenv(kStartCheckVariable);
    // An unset or empty variable means no check is asked for, and the program starts as usual.
    if (!asked || !*asked) return;
    std::fwrite(version.data(), 1, version.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // _Exit ends at once, without exit handlers or static destructors.
    std::_Exit(0);
}

Status prepare_restart(const fs::path& executable, std::chrono::milliseconds wait) {
    const fs::path old = kept_old_program(executable);
    std::error_code missing;
    // Without a kept old program there is no update to check.
    if (!fs::is_regular_file(fs::symlink_status(old, missing))) return {};
    auto record = detail::read_installation_record(executable);
    const std::string announced = record ? record.value().version : std::string();
    auto asked = ask(executable, wait);
    Status answered = asked ? judge(asked.value(), wait, announced) : Status(asked.failure());
    if (answered) return {};
    // The new program does not start as announced: the old one comes back under the program's
    // name, when it is the one the installation kept.
    Status back = record ? detail::roll_back(executable, record.value(), answered.error())
                         : Status(err("the old program cannot be put back: " + record.error()));
    if (!back) return err("the new program does not start (" + answered.error() + ") and " + back.error());
    return err("the new program does not start (" + answered.error() + "); the old one is put back");
}

}  // namespace fw::update
