#pragma once
// Saves what a window's web view has drawn as a PNG, for review of the pages' looks.
#include <filesystem>
#include <string>

#include "framework/app.hpp"

namespace tavrin::test {

// The web view of the top-level window titled `window_title`, as WebKit drew it (not what X
// last received). Waits up to `seconds` for the snapshot; false when there was none.
bool save_web_view_snapshot(const fw::AppHandle& app, const std::string& window_title,
                            const std::filesystem::path& png, int seconds = 20);

}  // namespace tavrin::test
