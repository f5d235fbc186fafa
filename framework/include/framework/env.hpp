#pragma once
// `.env` loading: searched in the start folder and then each parent; a variable already
// set in the environment is never overridden.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace fw::env {

// Loads the first `.env` found from `start` upwards; its path, or the reader's error text.
Result<std::filesystem::path> load_dotenv(const std::filesystem::path& start = std::filesystem::current_path());

// Which names a program takes from a `.env` file.
using NameFilter = std::function<bool(std::string_view name)>;
struct LoadedDotenv {
    std::filesystem::path path;
    // Names in the file that the filter refused, sorted; none of them was applied.
    std::vector<std::string> ignored;
};
// As above, but only names the filter accepts reach the environment.
Result<LoadedDotenv> load_dotenv(const NameFilter& accept,
                                 const std::filesystem::path& start = std::filesystem::current_path());
// Parses `.env` text: KEY=VALUE lines, `export` prefixes, # comments, quoted values.
Result<std::map<std::string, std::string>> parse_dotenv(const std::string& text);
std::optional<std::string> get(const std::string& name);

}  // namespace fw::env
