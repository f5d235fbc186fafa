#pragma once
// Builds tar.gz packages in memory for update tests.
#include <string>
#include <vector>

namespace tavrin::test_support {

struct TarEntry {
    enum class Kind { File, Directory, Symlink };
    std::string name;
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
};

std::string tar_gz(const std::vector<TarEntry>& entries);

}  // namespace tavrin::test_support
