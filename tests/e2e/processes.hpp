#pragma once
// Child processes of the end-to-end suite: started with an environment of their own, watched
// and stopped by process id (with every process they started), never by name.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::e2e {

using Environment = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// How often the suite's waits look: their conditions ask other processes (the log file, the X
// server), so they are not asked more often than a user could tell apart.
inline constexpr std::chrono::milliseconds kAskOthersEvery{10};

// Reads `fd` to its end, handing over each line (without its newline) as it completes.
void for_each_line(int fd, const std::function<void(const std::string&)>& on_line);

class Child {
public:
    struct Options {
        std::vector<std::string> argv = {};
        // Replaces the whole environment of the child.
        Environment environment = {};
        std::filesystem::path working_directory = {};
        // Where standard output and standard error go (/dev/null when empty).
        std::filesystem::path output = {};
        std::filesystem::path errors = {};
        // A pipe to read standard output from instead of a file.
        bool pipe_output = false;
    };

    Child() = default;
    explicit Child(const Options& options);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the output pipe (pipe_output), owned by this object.
    int output_fd() const { return output_fd_; }
    bool running();
    std::optional<int> exit_code() const { return exit_code_; }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after `grace`; the processes it started go the same way.
    void stop(std::chrono::milliseconds grace = 5s);

private:
    void reap(int status);

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::optional<int> exit_code_;
};

// Every living process whose parent chain leads to `root` (not `root` itself).
std::vector<pid_t> descendants_of(pid_t root);

// Runs a command to its end; its exit code, or nullopt when it had to be killed.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const Environment& environment,
                              std::chrono::milliseconds timeout = 60s);

// The current process's environment as a map.
Environment current_environment();

}  // namespace tavrin::e2e
