#pragma once
// `.env` loading: searched in the start folder and then each parent; a variable already
// set in the environment is never overridden.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace fw::env {

// Loads the first `.env` found from `start` upwards; its path, or the reader's error text.
Result<std::filesystem::path> load_dotenv(const std::filesystem::path& start = std::filesystem::current_path());
// Parses `.env` text: KEY=VALUE lines, `export` prefixes, # comments, quoted values.
Result<std::map<std::string, std::string>> parse_dotenv(const std::string& text);
std::optional<std::string> get(const std::string& name);

}  // namespace fw::env
