/*
 * Keeps the files beside the program that carry an update through its trial: the installation
 * record, the kept old program, the start marker and the rollback notice. At start,
 * settle_pending_update checks the program and the kept old program against the record's
 * fingerprints and the marker's lock, then lets the trial go on, ends it or rolls it back.
 * settle_update_at_start stores that verdict for take_settlement_at_start, or runs the restored
 * program again after a rollback. A TrialStart holds the marker locked for one start, and its
 * confirm removes the old program, then the record, then the marker. Small files go in whole
 * through a temporary file and a rename, and the folder is synced after each change.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "../own_command_line.hpp"
#include "framework/json.hpp"
#include "framework/update.hpp"
#include "pending_files.hpp"

namespace fw::update {

namespace fs = std::filesystem;

namespace {

// read_small_file reads no more than this many bytes (16384); anything past that is not read.
constexpr std::size_t kSmallFileLimit = 16 * 1024;

// For /opt/app/prog and ".pending" this gives /opt/app/prog.pending.
fs::path beside(const fs::path& executable, const char* suffix) {
    return executable.parent_path() / (executable.filename().string() + suffix);
}

// symlink_status does not follow links, so a link counts as not regular even when it points at a
// regular file; any error counts as not regular too.
bool is_regular(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(fs::symlink_status(path, ignored));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Only two successful stat calls with equal device and inode make this true; stat follows links,
// so a link to the program counts as the same file.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// None: no marker file; Held: another process holds its lock; Abandoned: a marker that nobody
// holds, or that cannot be opened.
enum class Marker { None, Held, Abandoned };

// A marker whose lock nobody holds belongs to a start that ended inside its set-up.
Marker marker_state(const fs::path& executable) {
    // A marker that is not a regular file (missing, or a link) counts as none.
    const fs::path marker = trial_start_marker(executable);
    if (!is_regular(marker)) return Marker::None;
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A marker that exists but cannot be opened is treated as left behind.
    if (fd < 0) return Marker::Abandoned;
    // The lock fails with EWOULDBLOCK only while another open file holds it; when this call gets
    // the lock, closing the descriptor gives it up again.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Marker::Held : Marker::Abandoned;
}

}  // namespace

// These three names sit beside the program, so installation, check and start all find them from
// the program's path alone.
fs::path pending_update_record(const fs::path& executable) { return beside(executable, ".pending"); }
fs::path trial_start_marker(const fs::path& executable) { return beside(executable, ".starting"); }
fs::path rollback_notice(const fs::path& executable) { return beside(executable, ".rolled-back"); }

namespace detail {

// Renames and removals only last through a crash once the folder itself is synced; any failure to
// open or sync it is ignored.
void sync_folder(const fs::path& folder) {
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// The temporary file is made in the same folder, so the rename stays on one file system and
// replaces the target in a single step.
Status write_small_file(const fs::path& path, std::string_view content) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + "-XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return err("no file can be made beside " + path.string() + ": " + std::strerror(errno));
    bool written = true;
    // An interrupted write is retried; a write that fails or writes nothing stops the loop and
    // counts as failed.
    for (std::string_view left = content; written && !left.empty();) {
        const ssize_t wrote = ::write(fd, left.data(), left.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) written = false;
        else left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // mkostemp makes the file readable by its owner only, so the mode is widened before the sync.
    written = written && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // errno is kept before close can change it, so the message names the first error.
    const std::string why = std::strerror(errno);
    if (::close(fd) != 0) written = false;
    // On any failure the temporary file goes and the target keeps its old content.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return err("writing " + path.string() + " failed: " + why);
    }
    // The folder sync makes the rename itself last.
    sync_folder(path.parent_path());
    return {};
}

std::optional<std::string> read_small_file(const fs::path& path) {
    // Unlike the check before it, the descriptor is checked again after opening, because the path
    // can change in between.
    if (!is_regular(path)) return std::nullopt;
    // Never waits: what is no regular file by the time it is opened is not read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is sized to the limit first and cut down to what was read; an error after some
    // bytes returns those bytes.
    std::string content(kSmallFileLimit, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    content.resize(filled);
    return content;
}

Result<FileFingerprint> fingerprint_of(const fs::path& path) {
    // O_NOFOLLOW makes opening a link fail, so a link never gets a fingerprint.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(path.string() + " cannot be read: " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return err(path.string() + " is not a regular file");
    }
    // sodium_init may be called more than once; only a negative result is a failure.
    if (sodium_init() < 0) {
        ::close(fd);
        return err("no SHA-256 is available");
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // The file is hashed in 64 KiB pieces, so a large program never has to fit in memory.
    std::array<unsigned char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return err(path.string() + " cannot be read: " + why);
        }
        if (got == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    }
    ::close(fd);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    // Thirty-two digest bytes give 64 hex characters, plus the terminating zero.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    FileFingerprint print;
    // Size and modification time come from the fstat made on the same descriptor before hashing.
    print.size = static_cast<std::uintmax_t>(info.st_size);
    // For example, 2 seconds and 5 nanoseconds give 2000000005.
    print.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    print.sha256 = hex.data();
    return print;
}

namespace {

Json fingerprint_json(const FileFingerprint& print) {
    return {{"size", print.size}, {"modified_ns", print.modified_ns}, {"sha256", print.sha256}};
}

// All three fields must be there with the right type, and the hash must have exactly 64
// characters; its characters are not checked to be hex.
std::optional<FileFingerprint> fingerprint_from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto size = value.find("size");
    const auto modified = value.find("modified_ns");
    const auto sha = value.find("sha256");
    if (size == value.end() || !size->is_number_unsigned() || modified == value.end() ||
        !modified->is_number_integer() || sha == value.end() || !sha->is_string() ||
        sha->get_ref<const std::string&>().size() != crypto_hash_sha256_BYTES * 2)
        return std::nullopt;
    return FileFingerprint{size->get<std::uintmax_t>(), modified->get<std::int64_t>(), sha->get<std::string>()};
}

}  // namespace

// Written through write_small_file, so a reader sees either the whole record or the earlier one.
Status write_installation_record(const fs::path& executable, const InstallationRecord& record) {
    const Json text = {{"version", record.version},
                       {"kept_old", fingerprint_json(record.kept_old)},
                       {"installed", fingerprint_json(record.installed)}};
    return write_small_file(pending_update_record(executable), text.dump() + "\n");
}

Result<InstallationRecord> read_installation_record(const fs::path& executable) {
    const fs::path path = pending_update_record(executable);
    auto text = read_small_file(path);
    if (!text) return err("no installation record " + path.string() + " can be read");
    // With exceptions turned off, text that does not parse gives a value that is not an object,
    // and it is refused below.
    const Json parsed = Json::parse(*text, nullptr, false);
    const auto refused = [&] { return err("the installation record " + path.string() + " does not name the files"); };
    if (!parsed.is_object()) return refused();
    const auto version = parsed.find("version");
    if (version == parsed.end() || !version->is_string() || !SemanticVersion::parse(version->get<std::string>()))
        return refused();
    // A missing field becomes null, which fingerprint_from refuses.
    auto kept_old = fingerprint_from(parsed.value("kept_old", Json()));
    auto installed = fingerprint_from(parsed.value("installed", Json()));
    if (!kept_old || !installed) return refused();
    return InstallationRecord{version->get<std::string>(), *kept_old, *installed};
}

// Any failure to read or accept the record gives an empty string.
std::string announced_version(const fs::path& executable) {
    auto record = read_installation_record(executable);
    return record ? record.value().version : std::string();
}

Status roll_back(const fs::path& executable, const InstallationRecord& record, const std::string& reason) {
    const fs::path old = kept_old_program(executable);
    // The kept file is fingerprinted again, so a file touched or replaced since the installation
    // (other size, time or hash) is refused.
    auto kept = fingerprint_of(old);
    if (!kept) return err("the old program cannot be put back: " + kept.error());
    if (kept.value() != record.kept_old)
        return err("the old program cannot be put back: " + old.string() + " is not the program the update to version " +
                   record.version + " kept");
    // The rename replaces the program in a single step; a process already running the new program
    // keeps its file.
    if (::rename(old.c_str(), executable.c_str()) != 0)
        return err("the old program cannot be put back: renaming " + old.string() + " failed: " +
                   std::string(std::strerror(errno)));
    Json notice = {{"version", record.version}, {"reason", reason}};
    // The old program runs either way; only the telling would be lost.
    (void)write_small_file(rollback_notice(executable), notice.dump());
    // The record and marker go only after the old program is back: a crash in between leaves no
    // kept old program, and the next settle then clears both.
    remove_quietly(pending_update_record(executable));
    remove_quietly(trial_start_marker(executable));
    sync_folder(executable.parent_path());
    return {};
}

}  // namespace detail

namespace {

// The trial is over without a rollback: its record and marker go, and the kept old program
// too when it is the one the record names (anything else under that name is not ours).
void end_trial(const fs::path& executable, const std::optional<detail::InstallationRecord>& record) {
    // Without a record, or with an old program that does not match it, the kept file stays where
    // it is.
    const fs::path old = kept_old_program(executable);
    if (record) {
        auto kept = detail::fingerprint_of(old);
        if (kept && kept.value() == record->kept_old) remove_quietly(old);
    }
    remove_quietly(pending_update_record(executable));
    remove_quietly(trial_start_marker(executable));
    detail::sync_folder(executable.parent_path());
}

// The version an abandoned marker was made for; empty when it does not say.
std::string marker_version(const fs::path& executable) {
    // The marker holds "pid\nversion\n" as TrialStart::begin writes it, so "1234\n2.1.0\n" gives
    // "2.1.0"; a second line that is no semantic version gives empty.
    auto text = detail::read_small_file(trial_start_marker(executable));
    if (!text) return {};
    const auto first_end = text->find('\n');
    if (first_end == std::string::npos) return {};
    std::string version = text->substr(first_end + 1);
    version = version.substr(0, version.find('\n'));
    return SemanticVersion::parse(version) ? version : std::string();
}

// Main settles before any logger exists; the updater plug-in takes what it found to log it.
struct EarlySettlement {
    // Guards found, which settle_update_at_start fills and take_settlement_at_start empties.
    std::mutex mutex;
    std::optional<std::pair<fs::path, StartSettlement>> found;
};
EarlySettlement& early_settlement() {
    // A function-local static is made on first use, and C++ makes that first use safe from several
    // threads.
    static EarlySettlement settlement;
    return settlement;
}

}  // namespace

StartSettlement settle_pending_update(const fs::path& executable, std::string_view running_version) {
    StartSettlement settled;
    // A path without a folder gives the default settlement and touches no file.
    if (executable.empty() || !executable.has_parent_path()) return settled;
    remove_stale_update_files(executable);
    const fs::path old = kept_old_program(executable);
    // A kept old program that is the same inode as the program is taken as an installation cut
    // short before the new file took the program's name.
    if (!is_regular(old) || same_file(old, executable)) {
        // No update waits, or one was cut short before the new file took the program's name.
        if (is_regular(old)) remove_quietly(old);
        remove_quietly(pending_update_record(executable));
        remove_quietly(trial_start_marker(executable));
        return settled;
    }
    auto record = detail::read_installation_record(executable);
    if (record) settled.announced_version = record.value().version;
    Marker marker = marker_state(executable);
    // Another start is settling or on trial right now: nothing is touched.
    if (marker == Marker::Held) {
        settled.verdict = StartVerdict::AnotherStart;
        return settled;
    }
    const std::string program_name = executable.filename().string();
    const auto ended = [&](std::string reason) {
        // end_trial gets a copy of the record, so with no record it leaves the kept old program in
        // place.
        end_trial(executable, record ? std::optional(record.value()) : std::nullopt);
        settled.verdict = StartVerdict::Ended;
        settled.reason = std::move(reason);
        return settled;
    };
    if (!record) {
        // Nothing of ours names that file: it is left alone, and nothing is rolled back.
        if (marker == Marker::None && !fs::exists(pending_update_record(executable))) return settled;
        return ended(record.error() + "; " + old.string() + " is left alone and nothing is rolled back");
    }
    auto running = detail::fingerprint_of(executable);
    // A program built or installed over the new one changes its size, time or hash and ends the
    // trial instead of rolling back over it.
    if (!running || running.value() != record.value().installed)
        return ended("the program " + executable.string() + " is not the one the update to version " +
                     settled.announced_version + " installed (a program was built or installed over it); its trial ends");
    auto kept = detail::fingerprint_of(old);
    // A rollback would only put back a file that matches the record, so a changed kept file ends
    // the trial.
    if (!kept || kept.value() != record.value().kept_old)
        return ended(old.string() + " is not the program the update to version " + settled.announced_version +
                     " kept, so it could not be rolled back; its trial ends");
    if (marker == Marker::Abandoned) {
        const std::string made_for = marker_version(executable);
        // A marker of an earlier version's start says nothing about this installation.
        if (!made_for.empty() && made_for != settled.announced_version) {
            remove_quietly(trial_start_marker(executable));
            marker = Marker::None;
        }
    }
    if (marker == Marker::Abandoned) {
        settled.reason = "its previous start ended before it was confirmed (it crashed, was killed or did not finish "
                         "its set-up)";
    } else if (settled.announced_version != running_version) {
        settled.reason = program_name + " runs as version " + std::string(running_version) + ", not the announced " +
                         settled.announced_version;
    }
    // No reason: the installed program passed these checks and goes on as the trial start.
    if (settled.reason.empty()) {
        settled.verdict = StartVerdict::OnTrial;
        return settled;
    }
    if (auto back = detail::roll_back(executable, record.value(), settled.reason); !back) {
        // Nothing to run instead: this start goes on with the program that is there.
        settled.reason += "; " + back.error();
        // The record, marker and kept old program stay as they were, because roll_back failed
        // before changing them.
        settled.verdict = StartVerdict::RollbackFailed;
        return settled;
    }
    settled.verdict = StartVerdict::RolledBack;
    return settled;
}

std::optional<StartSettlement> take_settlement_at_start(const fs::path& executable) {
    auto& early = early_settlement();
    std::lock_guard lock(early.mutex);
    // A settlement is only handed out for the same executable path, and only once: the second call
    // finds nothing.
    if (!early.found || early.found->first != executable) return std::nullopt;
    auto found = std::move(early.found->second);
    early.found.reset();
    return found;
}

void settle_update_at_start(std::string_view running_version) {
    const fs::path executable = fw::detail::own_executable();
    const StartSettlement settled = settle_pending_update(executable, running_version);
    // Every verdict but RolledBack is kept for the updater plug-in to log later.
    if (settled.verdict != StartVerdict::RolledBack) {
        std::lock_guard lock(early_settlement().mutex);
        early_settlement().found.emplace(executable, settled);
        return;
    }
    // No logger exists yet: standard error is where this start can say it.
    const std::string line = "The update to version " + settled.announced_version + " was undone (" + settled.reason +
                             "); starting the previous version.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // All output streams are flushed first, because execv drops whatever is still buffered.
    std::fflush(nullptr);
    std::vector<std::string> args = fw::detail::own_command_line();
    // With no command line known, the program's own path serves as the first argument.
    if (args.empty()) args.push_back(executable.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    const std::string failed = "Running the previous version failed: " + std::string(std::strerror(errno)) + "\n";
    std::fwrite(failed.data(), 1, failed.size(), stderr);
}

// ---------------------------------------------------------------- the trial

Result<TrialStart> TrialStart::begin(const fs::path& executable, std::string_view running_version) {
    const fs::path marker = trial_start_marker(executable);
    // The marker is made if missing; O_NOFOLLOW refuses a link put in its place.
    const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return err("the start marker " + marker.string() + " cannot be made: " + std::strerror(errno));
    // The lock is kept as long as this TrialStart holds the descriptor; marker_state reads it as
    // Held.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return err("another start holds " + marker.string());
    }
    // The version says which installation's trial this start is part of.
    const std::string content = std::to_string(::getpid()) + "\n" + std::string(running_version) + "\n";
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, content.data(), content.size(), 0);
    (void)::fsync(fd);
    detail::sync_folder(executable.parent_path());
    return TrialStart(executable, fd);
}

// The moved-from object gets -1, so its destructor and release do nothing.
TrialStart::TrialStart(TrialStart&& other) noexcept
    : executable_(std::move(other.executable_)), marker_fd_(std::exchange(other.marker_fd_, -1)) {}

TrialStart::~TrialStart() {
    // Closing without removing leaves the marker unlocked, so the next settle takes it as
    // abandoned and rolls back when its version matches.
    if (marker_fd_ >= 0) ::close(marker_fd_);
}

void TrialStart::release() {
    // A second call does nothing, so confirm and ended_cleanly can both reach it.
    if (marker_fd_ < 0) return;
    // Removed while still locked: no other start can take it for abandoned meanwhile.
    remove_quietly(trial_start_marker(executable_));
    detail::sync_folder(executable_.parent_path());
    ::close(marker_fd_);
    marker_fd_ = -1;
}

// Only the marker goes: the record and the kept old program stay, so the next start is still on
// trial.
void TrialStart::ended_cleanly() { release(); }

Status TrialStart::confirm(std::string_view running_version, const std::function<void(std::string_view)>& step) {
    // After release the descriptor is -1, so a second confirm is refused.
    if (marker_fd_ < 0) return err("this start's trial has already ended");
    const std::string announced = detail::announced_version(executable_);
    // A later installation has put another program in place: it has its own trial to pass,
    // and nothing this start does counts for or against it.
    if (!announced.empty() && announced != running_version) {
        release();
        return err("a newer installation (" + announced + ") waits for its own start");
    }
    const fs::path old = kept_old_program(executable_);
    // The old program goes first: a record without it is nothing, an old program without a
    // record would still be a trial.
    std::error_code error;
    // Removing a missing file is no error here, so a confirm with no old program left goes on.
    fs::remove(old, error);
    // On failure the marker stays locked and the record stays, so the trial is still open.
    if (error) return err("the old program " + old.string() + " cannot be removed: " + error.message());
    detail::sync_folder(executable_.parent_path());
    if (step) step("old program removed");
    // With the old program gone, a record left behind by a failure here is cleared at the next
    // settle.
    remove_quietly(pending_update_record(executable_));
    release();
    return {};
}

std::optional<RollbackNotice> take_rollback_notice(const fs::path& executable) {
    const fs::path path = rollback_notice(executable);
    auto text = detail::read_small_file(path);
    // A missing or non-regular notice gives none; a notice read once is removed, so it is reported
    // only once.
    if (!text) return std::nullopt;
    remove_quietly(path);
    detail::sync_folder(executable.parent_path());
    RollbackNotice notice;
    auto parsed = Json::parse(*text, nullptr, false);
    // Text that does not parse, or fields of the wrong type, leave those fields of the notice at
    // their defaults.
    if (parsed.is_object()) {
        if (parsed.contains("version") && parsed["version"].is_string()) notice.version = parsed["version"];
        if (parsed.contains("reason") && parsed["reason"].is_string()) notice.reason = parsed["reason"];
    }
    return notice;
}

}  // namespace fw::update
