#pragma once
// Test helpers for a private temporary folder and one environment variable set for a test.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace tavrin::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for one test, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// HOME and the XDG folders pointed at the subfolders of `root` ("home", "data", "state",
// "cache", "config", "runtime"), as name and value.
inline std::vector<std::pair<std::string, std::string>> private_home_variables(const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::string>> variables;
    for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                    {"XDG_DATA_HOME", "data"},
                                    {"XDG_STATE_HOME", "state"},
                                    {"XDG_CACHE_HOME", "cache"},
                                    {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_RUNTIME_DIR", "runtime"}}) {
        variables.emplace_back(name, (root / sub).string());
    }
    return variables;
}

// Sets those variables for good: in a forked child about to start the program.
inline void use_private_home(const std::filesystem::path& root) {
    for (const auto& [name, value] : private_home_variables(root)) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tavrin::test
