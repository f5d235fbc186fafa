#pragma once
// Signed self-update, piece by piece: semantic versions, the update addresses, the manifest,
// minisign signatures, the tar.gz package and the replacement of the program file. The
// updater plug-in (plugins.hpp) puts them together; each is usable and testable alone.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw::update {

// MAJOR.MINOR.PATCH with optional "-prerelease" and "+build" parts (semver.org 2.0.0).
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;
    std::string text;

    static Result<SemanticVersion> parse(std::string_view text);
};
// Precedence order: negative, zero or positive; build metadata does not count.
int compare(const SemanticVersion& a, const SemanticVersion& b);
inline bool is_newer(const SemanticVersion& candidate, const SemanticVersion& running) {
    return compare(candidate, running) > 0;
}

// An address the updater may fetch: https with a host, or http on a loopback host
// (127.0.0.0/8, localhost, [::1]) when `allow_loopback_http`. No user information, no
// blanks, no backslashes, and a host written as it is read (fw::url::host_written_as_read).
Status check_update_address(const std::string& url, bool allow_loopback_http);

// "linux-x86_64", "linux-aarch64", …: this build's key in the manifest's platforms.
std::string current_platform();

// {"version", "notes", "pub_date", "platforms": {"<platform>": {"url", "signature"}}};
// notes and pub_date may be missing or null.
struct UpdateManifest {
    SemanticVersion version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    // Base64 of a minisign signature file.
    std::string signature;
    Json raw;
};
Result<UpdateManifest> parse_manifest(std::string_view body, const std::string& platform);

// A minisign public key, given as the base64 of the whole two-line key file.
struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};

    static Result<MinisignPublicKey> parse(std::string_view base64_key_file);
};
// The key id as minisign shows it (upper-case hex of the little-endian number).
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// Checks `data` against a signature file (base64, as the manifest carries it): algorithm
// "ED" only (Ed25519 over the BLAKE2b-512 hash; the legacy "Ed" is refused), the key id, the
// file signature, the global signature over the trusted comment, and that the trusted comment
// holds the word "version:<expected_version>". The manifest is not signed, so this last
// binding is what refuses an old, genuine package offered as a new version.
Status verify_signature(const MinisignPublicKey& key, std::string_view base64_signature_file, std::string_view data,
                        const std::string& expected_version);
// Everything of that check that needs no package: the file's form, the algorithm, the key id,
// the trusted comment's signature and its version. What fails here fails the install too.
Status verify_signature_metadata(const MinisignPublicKey& key, std::string_view base64_signature_file,
                                 const std::string& expected_version);

// The one regular file of a tar.gz package, at most `max_bytes` long.
Result<std::string> unpack_single_file(std::string_view package, std::size_t max_bytes);

// Whether `content` is a program this machine can run: an ELF executable or shared object of
// this build's word size, byte order and processor.
Status check_runs_here(std::string_view content);

// Whether a new program can be put beside `executable`: a temporary file made there and removed.
Status check_replaceable(const std::filesystem::path& executable);

// Replaces `executable` with `content`: a temporary file in the same folder, written,
// flushed to disk and given the old file's permissions, then renamed over it. The old program
// stays beside it as kept_old_program(executable) until the new one has confirmed itself (see
// settle_pending_update), and pending_update_record(executable) names `announced_version` and
// both files (size, modification time, SHA-256). When an old program is already kept (the
// running one is not confirmed yet), that proven one stays. An unwritable folder is an error
// that says so; nothing new is left behind on any failure.
Status replace_executable(const std::filesystem::path& executable, std::string_view content,
                          std::string_view announced_version);
// Writes the record of an installation of `version` that kept kept_old_program(executable) and
// installed `executable`, both as they are now.
Status record_installation(const std::filesystem::path& executable, std::string_view version);
// "<folder>/<name>.old".
std::filesystem::path kept_old_program(const std::filesystem::path& executable);
// "<folder>/<name>.pending": the record of an installed, unconfirmed update.
std::filesystem::path pending_update_record(const std::filesystem::path& executable);
// "<folder>/<name>.starting": there while an unconfirmed program runs, locked by it; left by a
// start that ended any other way than cleanly.
std::filesystem::path trial_start_marker(const std::filesystem::path& executable);
// "<folder>/<name>.rolled-back": why an update was undone, for the next start to tell.
std::filesystem::path rollback_notice(const std::filesystem::path& executable);

// Hidden ".<name>.update-*" files of an installation that was cut short.
void remove_stale_update_files(const std::filesystem::path& executable);

// The variable that asks a program only to answer that it starts: it prints its version on
// one line and ends with 0. A program built on the framework calls answer_start_check first.
inline constexpr const char* kStartCheckVariable = "FW_UPDATE_START_CHECK";
void answer_start_check(std::string_view version);

// Before a restart into `executable`: when a kept old program lies beside it, the new one must
// answer the start check within `wait` with the version its update announced; if it does not,
// the old one is put back (and the error says why). Without a kept old program there is
// nothing to check.
Status prepare_restart(const std::filesystem::path& executable, std::chrono::milliseconds wait);

// ---------------------------------------------------------------- an update on trial
//
// An installed update keeps the old program until the new one has run well for a while: it
// answered the announced version, finished its set-up and ran on to its confirmation. Each
// start settles what an earlier one left:
//   nothing kept                       -> Settled (leftover records removed)
//   a marker another live start holds  -> AnotherStart (touch nothing: that start decides)
//   no record that names both files,   -> Ended: the trial is over, nothing is rolled back
//     a program built or installed
//     over the installed one, or a
//     kept file that is not the named one
//   a marker nobody holds (the start   -> RolledBack: the old program is back
//     ended other than cleanly before
//     its confirmation), or another
//     version than announced
//   the old program cannot be put back -> RollbackFailed: the program that is there runs
//   otherwise                          -> OnTrial: this start must earn the confirmation
enum class StartVerdict { Settled, AnotherStart, OnTrial, RolledBack, Ended, RollbackFailed };
struct StartSettlement {
    StartVerdict verdict = StartVerdict::Settled;
    // The announced version; empty when no record says.
    std::string announced_version;
    // Why the update was undone, or why its trial ended without that.
    std::string reason;
};
StartSettlement settle_pending_update(const std::filesystem::path& executable, std::string_view running_version);

// The first thing a program's main does after answer_start_check: settles this program file
// and, when the update was undone, runs the old program in this process's place with the same
// arguments (it returns only when that fails). Any other outcome is kept for
// take_settlement_at_start.
void settle_update_at_start(std::string_view running_version);
// What settle_update_at_start found for `executable` in this process, once; none when it did
// not run (the caller then settles itself).
std::optional<StartSettlement> take_settlement_at_start(const std::filesystem::path& executable);

// This start's part in a trial: begin (the marker, before set-up, held for as long as the
// trial runs), then either confirm (after a while of running: the old program and the record
// go, unless a later installation has changed them since) or ended_cleanly (the program ends
// the way it was asked to: the marker goes, the update stays on trial for the next start).
// Any other end leaves the marker, and the next start rolls back.
class TrialStart {
public:
    static Result<TrialStart> begin(const std::filesystem::path& executable, std::string_view running_version);
    TrialStart(TrialStart&& other) noexcept;
    TrialStart& operator=(TrialStart&&) = delete;
    // Keeps the marker: a start that ends without a word counts as failed.
    ~TrialStart();
    void ended_cleanly();
    // `step` hears "old program removed" between the two removals (tests stop there).
    Status confirm(std::string_view running_version, const std::function<void(std::string_view)>& step = nullptr);

private:
    TrialStart(std::filesystem::path executable, int fd) : executable_(std::move(executable)), marker_fd_(fd) {}
    void release();
    std::filesystem::path executable_;
    int marker_fd_ = -1;
};

// What a rollback left for the next start to tell: the undone version and why.
struct RollbackNotice {
    std::string version;
    std::string reason;
};
// Reads and removes the notice; none when there is none (or it cannot be read).
std::optional<RollbackNotice> take_rollback_notice(const std::filesystem::path& executable);

}  // namespace fw::update
