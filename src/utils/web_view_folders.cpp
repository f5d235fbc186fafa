/*
 * Derives the web views' data and cache folders by joining kWebViewFolderName onto the framework's
 * app data folder and app cache folder.
 */
#include "utils/web_view_folders.hpp"

namespace tavrin::utils {
namespace {

fw::Result<std::filesystem::path> below(const fw::Result<std::filesystem::path>& base) {
    // A failed base lookup is passed on as the same failure, and no path is built.
    if (!base) return base.failure();
    return base.value() / kWebViewFolderName;
}

}  // namespace

fw::Result<std::filesystem::path> web_view_data_dir(const fw::Paths& paths) { return below(paths.app_data_dir()); }

fw::Result<std::filesystem::path> web_view_cache_dir(const fw::Paths& paths) { return below(paths.app_cache_dir()); }

}  // namespace tavrin::utils
