#pragma once
// Where the web views keep what the pages store (local storage above all: the update checks'
// spacing lives there) and their caches: a folder of its own in the data folder, so it lasts
// across runs, and one in the cache folder. The reset removes the first; the second goes with
// the cache folder.
#include <filesystem>

#include "framework/paths.hpp"
#include "framework/result.hpp"

namespace tavrin::utils {

inline constexpr const char* kWebViewFolderName = "webview";

fw::Result<std::filesystem::path> web_view_data_dir(const fw::Paths& paths);
fw::Result<std::filesystem::path> web_view_cache_dir(const fw::Paths& paths);

}  // namespace tavrin::utils
