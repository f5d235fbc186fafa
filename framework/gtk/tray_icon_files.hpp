#pragma once
// Tray icon images as PNG files in a private (0700) folder under the user's runtime folder,
// where a StatusNotifierItem host reads them by path. Each image gets a new name, so a host
// never shows one it has cached. The folder goes with its owner or, at the latest, when the
// process ends; one left by a process that crashed is swept when the next one is made.
#include <filesystem>
#include <string>

#include "framework/image.hpp"
#include "framework/result.hpp"

namespace fw::gtk {

class TrayIconFiles {
public:
    // `owner` names the folder (the application's identifier); may be empty.
    explicit TrayIconFiles(std::string owner) : owner_(std::move(owner)) {}
    ~TrayIconFiles();
    TrayIconFiles(const TrayIconFiles&) = delete;
    TrayIconFiles& operator=(const TrayIconFiles&) = delete;

    struct Written {
        std::filesystem::path path;
    };
    // Writes the pixels under a fresh name beginning with `stem`. Not thread-safe.
    Result<Written> write(const std::string& stem, const RgbaImage& image);

private:
    Status ensure_folder();
    std::string owner_;
    std::filesystem::path folder_;
    unsigned counter_ = 0;
};

}  // namespace fw::gtk
