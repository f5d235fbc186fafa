#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "framework/update.hpp"
#include "pending_files.hpp"

namespace fw::update {
namespace {

namespace fs = std::filesystem;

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

// ".<name>.update-": what every temporary file of an installation is called, so that one left
// by a crash is known for what it is at the next start.
std::string temporary_prefix(const fs::path& executable) { return "." + executable.filename().string() + ".update-"; }

Result<fs::path> folder_of(const fs::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) return err("the program's own path is unknown");
    return executable.parent_path();
}

struct Temporary {
    int fd = -1;
    std::string path;
};

// A new, empty temporary file beside the program.
Result<Temporary> make_temporary(const fs::path& executable) {
    auto folder = folder_of(executable);
    if (!folder) return folder.failure();
    Temporary made;
    made.path = (folder.value() / (temporary_prefix(executable) + "XXXXXX")).string();
    made.fd = ::mkostemp(made.path.data(), O_CLOEXEC);
    if (made.fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return err("the program's folder " + folder.value().string() + " is not writable (" + system_error() + ")");
        return err("no file can be made in " + folder.value().string() + ": " + system_error());
    }
    return made;
}

}  // namespace

fs::path kept_old_program(const fs::path& executable) {
    return executable.parent_path() / (executable.filename().string() + ".old");
}

Status check_replaceable(const fs::path& executable) {
    auto made = make_temporary(executable);
    if (!made) return made.failure();
    ::close(made.value().fd);
    ::unlink(made.value().path.c_str());
    return {};
}

Status replace_executable(const fs::path& executable, std::string_view content, std::string_view announced_version) {
    auto folder = folder_of(executable);
    if (!folder) return folder.failure();

    // The new file keeps the old one's permissions (never set-user or set-group id) and
    // stays runnable by its owner.
    mode_t mode = 0755;
    struct stat current {};
    if (::stat(executable.c_str(), &current) == 0) mode = (current.st_mode & 0777) | S_IXUSR;

    auto made = make_temporary(executable);
    if (!made) return made.failure();
    const int fd = made.value().fd;
    const std::string& temporary = made.value().path;
    const auto fail = [&](const std::string& step) {
        const std::string why = system_error();
        ::close(fd);
        ::unlink(temporary.c_str());
        return err(step + ": " + why);
    };
    if (!write_all(fd, content)) return fail("writing the new program failed");
    if (::fsync(fd) != 0) return fail("flushing the new program to disk failed");
    if (::fchmod(fd, mode) != 0) return fail("setting the new program's permissions failed");
    if (::close(fd) != 0) {
        const std::string why = system_error();
        ::unlink(temporary.c_str());
        return err("closing the new program failed: " + why);
    }
    // The old program stays reachable under a second name until the new one has confirmed
    // itself; the program's own name never goes missing meanwhile. One kept already is the
    // last program that was confirmed, and stays.
    const fs::path old = kept_old_program(executable);
    struct stat kept {};
    const bool keeping = ::lstat(old.c_str(), &kept) == 0 && S_ISREG(kept.st_mode);
    // The record comes first and names both files: an old program kept without one would be a
    // trial that cannot be rolled back, a record without an old program is nothing.
    auto kept_old = detail::fingerprint_of(keeping ? old : executable);
    auto installed = detail::fingerprint_of(temporary);
    if (!kept_old || !installed) {
        ::unlink(temporary.c_str());
        return err("recording the update failed: " + (kept_old ? installed.error() : kept_old.error()));
    }
    // A failed installation leaves the record of the one still on trial as it was.
    const auto previous_record = keeping ? detail::read_small_file(pending_update_record(executable)) : std::nullopt;
    if (auto recorded = detail::write_installation_record(
            executable, {std::string(announced_version), kept_old.value(), installed.value()});
        !recorded) {
        ::unlink(temporary.c_str());
        return err("recording the update failed: " + recorded.error());
    }
    const auto forget = [&] {
        if (previous_record) (void)detail::write_small_file(pending_update_record(executable), *previous_record);
        else ::unlink(pending_update_record(executable).c_str());
    };
    if (!keeping && ::link(executable.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        const std::string why = system_error();
        ::unlink(temporary.c_str());
        forget();
        return err("keeping the old program as " + old.string() + " failed: " + why);
    }
    if (::rename(temporary.c_str(), executable.c_str()) != 0) {
        const std::string why = system_error();
        ::unlink(temporary.c_str());
        if (!keeping) ::unlink(old.c_str());
        forget();
        return err("replacing " + executable.string() + " failed: " + why);
    }
    // The rename itself reaches the disk with the folder.
    detail::sync_folder(folder.value());
    return {};
}

Status record_installation(const fs::path& executable, std::string_view version) {
    auto kept_old = detail::fingerprint_of(kept_old_program(executable));
    if (!kept_old) return kept_old.failure();
    auto installed = detail::fingerprint_of(executable);
    if (!installed) return installed.failure();
    return detail::write_installation_record(executable, {std::string(version), kept_old.value(), installed.value()});
}

void remove_stale_update_files(const fs::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) return;
    const std::string prefix = temporary_prefix(executable);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(executable.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        // Regular files only, never through a link.
        if (name.starts_with(prefix) && entry.is_regular_file(ignored) && !entry.is_symlink(ignored))
            fs::remove(entry.path(), ignored);
    }
}

}  // namespace fw::update
