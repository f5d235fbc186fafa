#pragma once
// The small files an update on trial keeps beside the program, shared by the installation, the
// restart's check and the start.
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
// The announced version of the pending update; empty when no record says.
std::string announced_version(const std::filesystem::path& executable);
// Puts the kept old program back under the program's name, leaves a notice for the next start
// and removes the update's record and marker. The error says what could not be done.
Status roll_back(const std::filesystem::path& executable, const std::string& announced, const std::string& reason);

}  // namespace fw::update::detail
