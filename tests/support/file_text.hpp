#pragma once
// Reading back what the code under test wrote.
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The names of the entries of `folder`, sorted; throws when it cannot be read.
std::vector<std::string> listing(const std::filesystem::path& folder);

}  // namespace tavrin::test
