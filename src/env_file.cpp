/*
 * Loads the nearest .env, taking only the program's own variables. It reports on standard output
 * which file was used or why none was, and on standard error any names it skipped.
 */
#include "env_file.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "framework/env.hpp"
#include "framework/log.hpp"
#include "utils/logger.hpp"

namespace tavrin {
namespace {

constexpr const char* kAppTarget = utils::logger::kAppTarget;

}  // namespace

bool is_own_variable(std::string_view name) {
    // HOME and USERPROFILE: the crash file's folder.
    return name.starts_with("TAVRIN_") || name == "HOME" || name == "USERPROFILE";
}

void load_env_file(const std::filesystem::path& start) {
    auto loaded = fw::env::load_dotenv(is_own_variable, start);
    // A failed load, including a missing file, is logged and printed but does not stop the start.
    if (!loaded) {
        fw::log::info(kAppTarget, "📄 No .env file found or error loading it: {}", loaded.error());
        std::cout << "No .env file found or error loading it: " << loaded.error() << "\n" << std::flush;
        return;
    }
    const std::string path = loaded.value().path.string();
    utils::logger::log_file_operation("LOAD", path, true);
    std::cout << "Loaded .env file from: " << path << "\n" << std::flush;

    const auto& ignored = loaded.value().ignored;
    if (ignored.empty()) return;
    std::string names;
    // Joins the names with a comma between them: A and B give "A, B".
    for (const auto& name : ignored) names += (names.empty() ? "" : ", ") + name;
    std::cerr << "Warning: ignored variables in " << path << " (not read by Tavrin): " << names << "\n" << std::flush;
}

}  // namespace tavrin
