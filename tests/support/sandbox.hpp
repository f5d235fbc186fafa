#pragma once
// Folders of its own for one start of the real program: HOME and the XDG folders under a fresh
// temporary root (see private_home_variables), the runtime folder the user's alone as a login
// session's is, "out" for what the program prints and a working folder to start it in.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_test_env.hpp"

namespace tavrin::test {

class Sandbox {
public:
    // `working_folder` is relative to the root and made with its parents.
    explicit Sandbox(const std::string& prefix, const std::filesystem::path& working_folder = "cwd");

    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& cwd() const { return cwd_; }
    std::filesystem::path out() const { return root() / "out"; }
    // The program's log folder and today's log file in it.
    std::filesystem::path log_dir() const;
    std::filesystem::path day_file() const;
    // The variables that place the program's folders here, as name and value.
    std::vector<std::pair<std::string, std::string>> variables() const { return private_home_variables(root()); }

private:
    TempDir root_;
    std::filesystem::path cwd_;
};

}  // namespace tavrin::test
