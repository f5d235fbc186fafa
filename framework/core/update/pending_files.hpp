#pragma once
// The small files an update on trial keeps beside the program, shared by the installation, the
// restart's check and the start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace fw::update::detail {

// Written to a temporary file, flushed and renamed into place: never seen half written.
Status write_small_file(const std::filesystem::path& path, std::string_view content);
// At most a few kilobytes; none when missing or unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path);
void sync_folder(const std::filesystem::path& folder);

// What tells one program file from another: its size, its modification time and a SHA-256 of
// its contents. Only a regular file has one (a link is not followed).
struct FileFingerprint {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::string sha256;

    bool operator==(const FileFingerprint&) const = default;
};
Result<FileFingerprint> fingerprint_of(const std::filesystem::path& path);

// The record of an installation ("<name>.pending"): the announced version, the old program it
// kept and the new program it installed. A rollback puts back only the file it names.
struct InstallationRecord {
    std::string version;
    FileFingerprint kept_old;
    FileFingerprint installed;
};
Status write_installation_record(const std::filesystem::path& executable, const InstallationRecord& record);
// The error says why there is none that can be relied on (missing, unreadable, not ours).
Result<InstallationRecord> read_installation_record(const std::filesystem::path& executable);
// The announced version of the pending update; empty when no record says.
std::string announced_version(const std::filesystem::path& executable);

// Puts the kept old program back under the program's name, leaves a notice for the next start
// and removes the update's record and marker. Only the old program `record` names goes back;
// the error says what could not be done and why.
Status roll_back(const std::filesystem::path& executable, const InstallationRecord& record, const std::string& reason);

}  // namespace fw::update::detail
