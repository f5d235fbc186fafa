#pragma once
// The optional `.env` file read at start. Only the program's own variables are taken from it:
// a file in a shared or cloned folder must not be able to steer the libraries underneath
// (web inspector, proxies, data folders).
#include <filesystem>
#include <string_view>

namespace tavrin {

// TAVRIN_* and the few other variables the program itself reads.
bool is_own_variable(std::string_view name);

// Loads the nearest `.env` from `start` upwards, prints the outcome on standard output and
// names the variables it ignored on one line of standard error. A missing file is no error.
void load_env_file(const std::filesystem::path& start = std::filesystem::current_path());

}  // namespace tavrin
