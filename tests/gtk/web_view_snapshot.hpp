#pragma once
// Saves what a window's web view has drawn as a PNG, for review of the pages' looks.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace tavrin::test {

// The web view of the top-level window titled `window_title`, as WebKit drew it (not what X
// last received). Waits up to `seconds` for the snapshot; false when there was none.
bool save_web_view_snapshot(const fw::AppHandle& app, const std::string& window_title, const std::filesystem::path& png,
                            int seconds = 20);

// The same, started on the GTK main thread by the caller: `saved` is set to whether the PNG was
// written, at once to false when no such window holds a web view.
void start_web_view_snapshot(const std::string& window_title, const std::filesystem::path& png,
                             bool transparent_background, std::shared_ptr<std::promise<bool>> saved);

}  // namespace tavrin::test
