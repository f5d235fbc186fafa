/*
 * Reads back a whole file in binary, and lists a folder's entry names in sorted order.
 */
#include "support/file_text.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tavrin::test {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted because directory_iterator yields entries in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavrin::test
