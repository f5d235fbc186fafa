/*
 * Makes fresh temporary folders with mkdtemp and removes them on destruction, retrying while other
 * processes still write into them. Sets or unsets one environment variable for a scope and puts
 * back the earlier value, or its absence, on destruction. Maps HOME and the XDG folders onto
 * subfolders of a root, either as name and value pairs or set directly into this process.
 */
#include "support/scoped_test_env.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavrin::test {
namespace fs = std::filesystem;

namespace {

// An empty optional unsets the variable, so ScopedEnv restores a variable that was absent as
// absent, not as empty.
void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp overwrites the six trailing X characters in place, so after it succeeds `pattern`
    // holds the path of the folder it made.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Helper processes of a web engine may still be finishing their writes into it.
    std::error_code ignored;
    // remove_all signals failure with the all-ones count; 50 tries 100 ms apart wait about five
    // seconds, after which the folder is left behind with no error.
    for (int attempt = 0; attempt < 50 && fs::remove_all(path_, ignored) == static_cast<std::uintmax_t>(-1);
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set_or_unset(name_, value);
}

ScopedEnv::~ScopedEnv() { set_or_unset(name_, old_); }

std::vector<std::pair<std::string, std::string>> private_home_variables(const fs::path& root) {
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

void use_private_home(const fs::path& root) {
    for (const auto& [name, value] : private_home_variables(root)) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tavrin::test
