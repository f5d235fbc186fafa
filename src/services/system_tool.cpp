#include "services/system_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavrin::services {
namespace {

// The file actions, freed whatever happens.
class FileActions {
public:
    FileActions() { ready_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ready_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // 0, or the error number of the first step that failed.
    int null_standard_streams() {
        if (!ready_) return ENOMEM;
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
            if (int error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); error != 0) {
                return error;
            }
        }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        // The tool gets nothing else of ours: no socket, store file or pipe stays open in it.
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#else
        return 0;
#endif
    }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

}  // namespace

fw::Result<int> ProcessSystemTool::run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    FileActions actions;
    if (int error = actions.null_standard_streams(); error != 0) return fw::err(std::strerror(error));

    pid_t pid = 0;
    // posix_spawnp reports a program that cannot be executed (not found, not permitted) as
    // its own error, so "cannot start" never looks like an exit code.
    if (int error = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ); error != 0) {
        return fw::err(std::strerror(error));
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fw::err(std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Killed by a signal: not a success, reported the way shells do.
    return 128 + WTERMSIG(status);
}

}  // namespace tavrin::services
