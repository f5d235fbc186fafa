#pragma once
// The arguments this process was started with and its program file, read back from the kernel.
#include <filesystem>
#include <string>
#include <vector>

namespace fw::detail {

std::vector<std::string> own_command_line();
// This process's program file with symbolic links resolved; empty when it cannot be read.
std::filesystem::path own_executable();

}  // namespace fw::detail
