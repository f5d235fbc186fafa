#pragma once
// The arguments this process was started with, read back from the kernel (argv[0] first).
#include <string>
#include <vector>

namespace fw::detail {

std::vector<std::string> own_command_line();

}  // namespace fw::detail
