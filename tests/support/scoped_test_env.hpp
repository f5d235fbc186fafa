#pragma once
// Test helpers for a private temporary folder and one environment variable set for a test.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

// A fresh folder of the user's alone (mkdtemp) under the system's temporary folder, named
// `prefix` and a unique tail, removed with all it holds at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for one test, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// HOME and the XDG folders pointed at the subfolders of `root` ("home", "data", "state",
// "cache", "config", "runtime"), as name and value.
std::vector<std::pair<std::string, std::string>> private_home_variables(const std::filesystem::path& root);

// Sets those variables for good: in a forked child about to start the program.
void use_private_home(const std::filesystem::path& root);

}  // namespace tavrin::test
