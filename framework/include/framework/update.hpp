#pragma once
// Signed self-update, piece by piece: semantic versions, the update addresses, the manifest,
// minisign signatures, the tar.gz package and the replacement of the program file. The
// updater plug-in (plugins.hpp) puts them together; each is usable and testable alone.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
// stays beside it as kept_old_program(executable) until the new one has answered (see
// prepare_restart). An unwritable folder is an error that says so; nothing new is left behind
// on any failure.
Status replace_executable(const std::filesystem::path& executable, std::string_view content);
// "<folder>/<name>.old".
std::filesystem::path kept_old_program(const std::filesystem::path& executable);

// What an installation left beside `executable`: hidden ".<name>.update-*" files of one that
// was cut short, and the kept old program (the running one has started, so it is not needed).
void remove_stale_update_files(const std::filesystem::path& executable);

// The variable that asks a program only to answer that it starts: it prints its version on
// one line and ends with 0. A program built on the framework calls answer_start_check first.
inline constexpr const char* kStartCheckVariable = "FW_UPDATE_START_CHECK";
void answer_start_check(std::string_view version);

// Before a restart into `executable`: when a kept old program lies beside it, the new one must
// answer the start check within `wait`; if it does not, the old one is put back (and the
// error says why). Without a kept old program there is nothing to check.
Status prepare_restart(const std::filesystem::path& executable, std::chrono::milliseconds wait);

}  // namespace fw::update
