/*
 * Builds the sandbox's folders when constructed and derives the program's log folder and today's
 * log file from its state folder.
 */
#include "support/sandbox.hpp"

#include "config/build_config.hpp"
#include "utils/log_config.hpp"

namespace tavrin::test {
namespace fs = std::filesystem;

Sandbox::Sandbox(const std::string& prefix, const fs::path& working_folder)
    : root_(prefix), cwd_(root_.path() / working_folder) {
    for (const char* sub : {"home", "data", "state", "cache", "config", "runtime", "out"}) {
        fs::create_directories(root() / sub);
    }
    // Only the owner may enter the runtime folder (mode 0700), as with a login session's runtime
    // folder.
    fs::permissions(root() / "runtime", fs::perms::owner_all);
    fs::create_directories(cwd_);
}

fs::path Sandbox::log_dir() const { return root() / "state" / config::kAppIdentifier / "logs"; }

fs::path Sandbox::day_file() const { return log_dir() / daily_log_file_name(local_today()); }

}  // namespace tavrin::test
