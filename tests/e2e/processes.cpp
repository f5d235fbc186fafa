/*
 * Starts, watches and stops the suite's child processes. A Child forks and gives the child its own
 * process group, a parent-death signal, a replaced environment and redirected standard streams; it
 * reaps the child with non-blocking waitpid. stop signals the child, then every process it had
 * started, which descendants_of finds through /proc parent links. for_each_line reads an output
 * pipe, run_to_end runs a command to its end, and current_environment maps the driver's
 * environment.
 */
#include "e2e/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "support/eventually.hpp"
#include "support/file_text.hpp"

extern char** environ;

namespace tavrin::e2e {
namespace fs = std::filesystem;

void for_each_line(int fd, const std::function<void(const std::string&)>& on_line) {
    // A line that never ends is handed over in pieces of this size, so a child writing without
    // line breaks cannot take the memory.
    constexpr std::size_t kLongestLine = 1 << 20;
    std::string line;
    char c = 0;
    // Reading one byte at a time leaves nothing buffered past a newline, so each line goes out as
    // soon as it ends; a final piece with no newline before end of input is not handed over.
    while (::read(fd, &c, 1) == 1) {
        if (c != '\n' && line.size() < kLongestLine) {
            line.push_back(c);
            continue;
        }
        // At the limit, the full piece goes out and the byte just read starts the next piece, so
        // no byte is lost.
        if (c != '\n') {
            on_line(line);
            line.assign(1, c);
            continue;
        }
        on_line(line);
        line.clear();
    }
}

namespace {

// The parent and state fields of /proc/<pid>/stat; nullopt when the process is gone.
struct ProcStat {
    pid_t parent;
    char state;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces or ')', so the last ')' is used; after it come the
    // state and the parent pid.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcStat stat{};
    rest >> stat.state >> stat.parent;
    if (!rest) return std::nullopt;
    return stat;
}

bool alive(pid_t pid) {
    auto stat = proc_stat(pid);
    // Zombie ('Z') and dead ('X') processes count as gone.
    return stat && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        // Zombies get no entry, so a chain that passes through one stops there.
        if (auto stat = proc_stat(pid); stat && stat->state != 'Z') parents[pid] = stat->parent;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        // Walks up parents until it reaches root, pid 1 or 0, or a pid not in the map; e.g. with
        // 300→200→100 and root 100, pid 300 is found on the second step.
        for (pid_t up = parent; up > 1;) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
            auto next = parents.find(up);
            if (next == parents.end()) break;
            up = next->second;
        }
    }
    return found;
}

Child::Child(const Options& options) {
    // argv and envp point into options.argv and env_text, which stay alive through the fork and
    // the exec.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    // A failed pipe leaves pid_ at -1, so the Child reports that it is not running.
    if (options.pipe_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // Flushing stdio first keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);  // a key press or Ctrl+C in the driver's terminal is not theirs
        // Should the driver die before it stops them, they go too.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Codes 120 and 121 set a failed chdir or stream open apart from 127, which means both
        // exec attempts failed (as a path, then through PATH).
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(120);
        const auto open_or_null = [](const fs::path& path) {
            return ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        };
        const int out_fd = options.pipe_output ? pipe_fds[1] : open_or_null(options.output);
        const int err_fd = open_or_null(options.errors);
        const int in_fd = ::open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || in_fd < 0) ::_exit(121);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Only the read end stays here, so reads see end of file once the child and its children close
    // theirs.
    if (options.pipe_output) {
        ::close(pipe_fds[1]);
        output_fd_ = pipe_fds[0];
    }
}

Child::~Child() {
    stop();
    if (output_fd_ >= 0) ::close(output_fd_);
}

// A moved-from object holds pid -1 and no fd, so its destructor neither stops nor closes anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_fd_(std::exchange(other.output_fd_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        if (output_fd_ >= 0) ::close(output_fd_);
        pid_ = std::exchange(other.pid_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

// A signalled child reports 128 plus the signal number, e.g. SIGKILL (9) gives 137.
void Child::reap(int status) { exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool Child::running() {
    // Once exit_code_ is set, the pid is never waited on again.
    if (pid_ <= 0 || exit_code_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done == pid_) {
        reap(status);
    } else {
        // A waitpid error, such as a pid that is not this process's child, is recorded as -1.
        exit_code_ = -1;
    }
    return false;
}

// Polls running() every kAskOthersEvery; nullopt means the child was still running at the timeout.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    (void)test::eventually([&] { return !running(); }, timeout, kAskOthersEvery);
    return exit_code_;
}

void Child::stop(std::chrono::milliseconds grace) {
    if (!running()) return;
    // Taken before the signal: once the parent is gone its children no longer lead back to it.
    const std::vector<pid_t> offspring = descendants_of(pid_);
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(10s);
    }
    // Descendants still alive get SIGTERM and the same grace, then SIGKILL if any outlive it.
    for (pid_t pid : offspring) {
        if (alive(pid)) ::kill(pid, SIGTERM);
    }
    const bool ended = test::eventually(
        [&] {
            for (pid_t pid : offspring) {
                if (alive(pid)) return false;
            }
            return true;
        },
        grace, kAskOthersEvery);
    if (!ended) {
        for (pid_t pid : offspring) {
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
    }
}

std::optional<int> run_to_end(const std::vector<std::string>& argv, const Environment& environment,
                              std::chrono::milliseconds timeout) {
    Child child({.argv = argv, .environment = environment});
    auto code = child.wait_exit(timeout);
    // A command still running at the timeout is stopped with one second of grace, and the result
    // stays nullopt.
    if (!code) child.stop(1s);
    return code;
}

Environment current_environment() {
    Environment environment;
    // Entries without '=' are skipped, and a later duplicate name overwrites an earlier one.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

}  // namespace tavrin::e2e
