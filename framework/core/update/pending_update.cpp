#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "../own_command_line.hpp"
#include "framework/json.hpp"
#include "framework/update.hpp"
#include "pending_files.hpp"

namespace fw::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSmallFileLimit = 16 * 1024;

fs::path beside(const fs::path& executable, const char* suffix) {
    return executable.parent_path() / (executable.filename().string() + suffix);
}

bool is_regular(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(path, ignored));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

enum class Marker { None, Held, Abandoned };

// A marker whose lock nobody holds belongs to a start that ended inside its set-up.
Marker marker_state(const fs::path& executable) {
    const fs::path marker = trial_start_marker(executable);
    if (!is_regular(marker)) return Marker::None;
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Marker::Abandoned;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Marker::Held : Marker::Abandoned;
}

}  // namespace

fs::path pending_update_record(const fs::path& executable) { return beside(executable, ".pending"); }
fs::path trial_start_marker(const fs::path& executable) { return beside(executable, ".starting"); }
fs::path rollback_notice(const fs::path& executable) { return beside(executable, ".rolled-back"); }

namespace detail {

void sync_folder(const fs::path& folder) {
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

Status write_small_file(const fs::path& path, std::string_view content) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + "-XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return err("no file can be made beside " + path.string() + ": " + std::strerror(errno));
    bool written = true;
    for (std::string_view left = content; written && !left.empty();) {
        const ssize_t wrote = ::write(fd, left.data(), left.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) written = false;
        else left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    written = written && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const std::string why = std::strerror(errno);
    if (::close(fd) != 0) written = false;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return err("writing " + path.string() + " failed: " + why);
    }
    sync_folder(path.parent_path());
    return {};
}

std::optional<std::string> read_small_file(const fs::path& path) {
    if (!is_regular(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(kSmallFileLimit, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

std::string announced_version(const fs::path& executable) {
    auto record = read_small_file(pending_update_record(executable));
    if (!record) return {};
    std::string version = record->substr(0, record->find('\n'));
    // Only a version reads as one; anything else is a record that says nothing.
    return SemanticVersion::parse(version) ? version : std::string();
}

Status roll_back(const fs::path& executable, const std::string& announced, const std::string& reason) {
    const fs::path old = kept_old_program(executable);
    if (::rename(old.c_str(), executable.c_str()) != 0)
        return err("the old program could not be put back: " + std::string(std::strerror(errno)));
    Json notice = {{"version", announced}, {"reason", reason}};
    // The old program runs either way; only the telling would be lost.
    (void)write_small_file(rollback_notice(executable), notice.dump());
    remove_quietly(pending_update_record(executable));
    remove_quietly(trial_start_marker(executable));
    sync_folder(executable.parent_path());
    return {};
}

}  // namespace detail

StartSettlement settle_pending_update(const fs::path& executable, std::string_view running_version) {
    StartSettlement settled;
    if (executable.empty() || !executable.has_parent_path()) return settled;
    remove_stale_update_files(executable);
    const fs::path old = kept_old_program(executable);
    if (!is_regular(old) || same_file(old, executable)) {
        // No update waits, or one was cut short before the new file took the program's name.
        if (is_regular(old)) remove_quietly(old);
        remove_quietly(pending_update_record(executable));
        remove_quietly(trial_start_marker(executable));
        return settled;
    }
    settled.announced_version = detail::announced_version(executable);
    const Marker marker = marker_state(executable);
    if (marker == Marker::Held) {
        settled.verdict = StartVerdict::AnotherStart;
        return settled;
    }
    if (marker == Marker::Abandoned) {
        settled.reason = "its previous start ended before its set-up had finished";
    } else if (!settled.announced_version.empty() && settled.announced_version != running_version) {
        settled.reason = "it runs as version " + std::string(running_version) + ", not the announced " +
                         settled.announced_version;
    }
    if (settled.reason.empty()) {
        settled.verdict = StartVerdict::OnTrial;
        return settled;
    }
    if (auto back = detail::roll_back(executable, settled.announced_version, settled.reason); !back) {
        // Nothing to run instead: this start goes on, and the next one tries again.
        settled.reason += "; " + back.error();
        settled.verdict = StartVerdict::OnTrial;
        return settled;
    }
    settled.verdict = StartVerdict::RolledBack;
    return settled;
}

void settle_update_at_start(std::string_view running_version) {
    const fs::path executable = fw::detail::own_executable();
    const StartSettlement settled = settle_pending_update(executable, running_version);
    if (settled.verdict != StartVerdict::RolledBack) return;
    // No logger exists yet: standard error is where this start can say it.
    const std::string line = "The update to version " + settled.announced_version + " was undone (" + settled.reason +
                             "); starting the previous version.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(nullptr);
    std::vector<std::string> args = fw::detail::own_command_line();
    if (args.empty()) args.push_back(executable.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    const std::string failed = "Running the previous version failed: " + std::string(std::strerror(errno)) + "\n";
    std::fwrite(failed.data(), 1, failed.size(), stderr);
}

// ---------------------------------------------------------------- the trial

Result<TrialStart> TrialStart::begin(const fs::path& executable) {
    const fs::path marker = trial_start_marker(executable);
    const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return err("the start marker " + marker.string() + " cannot be made: " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return err("another start holds " + marker.string());
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, pid.data(), pid.size(), 0);
    (void)::fsync(fd);
    detail::sync_folder(executable.parent_path());
    return TrialStart(executable, fd);
}

TrialStart::TrialStart(TrialStart&& other) noexcept
    : executable_(std::move(other.executable_)), marker_fd_(std::exchange(other.marker_fd_, -1)) {}

TrialStart::~TrialStart() {
    if (marker_fd_ >= 0) ::close(marker_fd_);
}

void TrialStart::set_up_done() {
    if (marker_fd_ < 0) return;
    // Removed while still locked: no other start can take it for abandoned meanwhile.
    remove_quietly(trial_start_marker(executable_));
    detail::sync_folder(executable_.parent_path());
    ::close(marker_fd_);
    marker_fd_ = -1;
}

Status TrialStart::confirm(std::string_view running_version, const std::function<void(std::string_view)>& step) {
    const std::string announced = detail::announced_version(executable_);
    // A later installation has put another program in place: it has its own trial to pass.
    if (!announced.empty() && announced != running_version)
        return err("a newer installation (" + announced + ") waits for its own start");
    const fs::path old = kept_old_program(executable_);
    // The old program goes first: a record without it is nothing, an old program without a
    // record would still be a trial.
    std::error_code error;
    fs::remove(old, error);
    if (error) return err("the old program " + old.string() + " cannot be removed: " + error.message());
    detail::sync_folder(executable_.parent_path());
    if (step) step("old program removed");
    remove_quietly(pending_update_record(executable_));
    detail::sync_folder(executable_.parent_path());
    return {};
}

std::optional<RollbackNotice> take_rollback_notice(const fs::path& executable) {
    const fs::path path = rollback_notice(executable);
    auto text = detail::read_small_file(path);
    if (!text) return std::nullopt;
    remove_quietly(path);
    detail::sync_folder(executable.parent_path());
    RollbackNotice notice;
    auto parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) {
        if (parsed.contains("version") && parsed["version"].is_string()) notice.version = parsed["version"];
        if (parsed.contains("reason") && parsed["reason"].is_string()) notice.reason = parsed["reason"];
    }
    return notice;
}

}  // namespace fw::update
