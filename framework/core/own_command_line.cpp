/*
 * Reads this process's arguments and program path back from Linux /proc/self.
 */
#include "own_command_line.hpp"

#include <fstream>
#include <iterator>
#include <utility>

namespace fw::detail {

std::vector<std::string> own_command_line() {
    // The file holds each argument followed by a NUL byte. A file that cannot be read yields an
    // empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last argument that has no trailing NUL. An argument that ended in NUL was already
    // pushed.
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

std::filesystem::path own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    auto resolved = std::filesystem::weakly_canonical(path, error);
    // If canonicalising fails, the raw link target is returned instead of nothing.
    return error ? path : resolved;
}

}  // namespace fw::detail
