#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/update.hpp"

namespace fw::update {
namespace {

std::string system_error() { return std::strerror(errno); }

// Writes everything, going on after short writes and interrupted calls.
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

Status replace_executable(const std::filesystem::path& executable, std::string_view content) {
    if (executable.empty() || !executable.has_parent_path())
        return err("cannot install the update: the program's own path is unknown");
    const std::filesystem::path folder = executable.parent_path();

    // The new file keeps the old one's permissions (never set-user or set-group id) and
    // stays runnable by its owner.
    mode_t mode = 0755;
    struct stat current {};
    if (::stat(executable.c_str(), &current) == 0) mode = (current.st_mode & 0777) | S_IXUSR;

    std::string temporary = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return err("cannot install the update: the program's folder " + folder.string() + " is not writable (" +
                       system_error() + ")");
        return err("cannot install the update: no file can be made in " + folder.string() + ": " + system_error());
    }
    const auto fail = [&](const std::string& step) {
        const std::string why = system_error();
        ::close(fd);
        ::unlink(temporary.c_str());
        return err("cannot install the update: " + step + ": " + why);
    };
    if (!write_all(fd, content)) return fail("writing the new program failed");
    if (::fsync(fd) != 0) return fail("flushing the new program to disk failed");
    if (::fchmod(fd, mode) != 0) return fail("setting the new program's permissions failed");
    if (::close(fd) != 0) {
        const std::string why = system_error();
        ::unlink(temporary.c_str());
        return err("cannot install the update: closing the new program failed: " + why);
    }
    if (::rename(temporary.c_str(), executable.c_str()) != 0) {
        const std::string why = system_error();
        ::unlink(temporary.c_str());
        return err("cannot install the update: replacing " + executable.string() + " failed: " + why);
    }
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace fw::update
