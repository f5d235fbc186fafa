/*
 * Resolves per-user directories from the XDG environment variables, falling back to fixed places
 * under $HOME. The application identifier is appended for the data, state and cache directories.
 * Only absolute, non-empty values count.
 */
#include "framework/paths.hpp"

#include <cstdlib>
#include <optional>

namespace fw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnknownPath = "unknown path";

// Read at every call: the environment may change between calls (tests do that).
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    // A relative value is invalid and ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// Without an absolute HOME, every directory built on it fails with "unknown path".
Result<fs::path> home() {
    if (auto path = absolute_env("HOME")) return *path;
    return err(kUnknownPath);
}

// $<variable>, else $HOME/<fallback>.
Result<fs::path> xdg_base(const char* variable, const char* fallback) {
    if (auto path = absolute_env(variable)) return *path;
    auto base = home();
    // The error is passed on unchanged.
    if (!base) return base;
    return base.value() / fallback;
}

}  // namespace

Result<std::filesystem::path> Paths::app_data_dir() const {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return base.value() / identifier_;
}

Result<std::filesystem::path> Paths::app_log_dir() const {
    auto base = xdg_base("XDG_STATE_HOME", ".local/state");
    if (!base) return base;
    // Example: with XDG_STATE_HOME unset, HOME=/home/u and the identifier app, this gives
    // /home/u/.local/state/app/logs.
    return base.value() / identifier_ / "logs";
}

Result<std::filesystem::path> Paths::app_cache_dir() const {
    auto base = xdg_base("XDG_CACHE_HOME", ".cache");
    if (!base) return base;
    return base.value() / identifier_;
}

Result<std::filesystem::path> Paths::temp_dir() const {
    if (auto path = absolute_env("TMPDIR")) return *path;
    // Never fails: gives /tmp when TMPDIR is unset, empty or relative.
    return fs::path("/tmp");
}

Result<std::filesystem::path> Paths::home_dir() const { return home(); }

}  // namespace fw
