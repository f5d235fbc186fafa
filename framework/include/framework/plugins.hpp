#pragma once
// The framework's plug-ins, registered on the builder in the order the program chooses.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/log.hpp"

namespace fw::plugins {

std::unique_ptr<Plugin> os_info();

struct LogConfig {
    log::Level level = log::Level::Info;
    bool to_stdout = true;
    // File in the application's log folder (created when missing); empty for none.
    std::string file_name;
    // Directory override (tests); defaults to Paths::app_log_dir.
    std::filesystem::path directory;
    // Records whose target fails the filter are dropped on every target.
    std::function<bool(std::string_view target)> filter;
    // At start, a file larger than this is moved aside to a time-stamped name.
    std::uintmax_t max_file_size = 10'000'000;
    // Formats one line (without the line break).
    std::function<std::string(log::Level, std::string_view target, std::string_view message)> format;
};
std::unique_ptr<Plugin> logging(LogConfig config);
// The name a rotated log file is moved to: stem + "_" + UTC "%Y-%m-%d_%H-%M-%S" + extension.
std::filesystem::path rotated_log_name(const std::filesystem::path& file, std::chrono::system_clock::time_point now);
// Moves `file` aside when it is larger than `max_size`; an occupied rotated name first
// gets ".bak" appended. Returns whether it moved the file.
Result<bool> rotate_log_if_needed(const std::filesystem::path& file, std::uintmax_t max_size,
                                  std::chrono::system_clock::time_point now);

std::unique_ptr<Plugin> store();
std::unique_ptr<Plugin> shell();
std::unique_ptr<Plugin> dialog();

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;
// The first process listens on a per-user socket; a later one hands over its arguments and
// working directory and exits with code 0 once the first took them. A launch that could not be
// handed over (another user's listener, no answer) fails the build with the reason.
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback);
// The socket path used for the identifier: in $XDG_RUNTIME_DIR when that folder is the user's
// alone, else in a folder of the user's cache folder (tests use it to play the second process).
std::filesystem::path single_instance_socket_path(const std::string& identifier);
// Creates `folder` (0700) when missing and checks that it is the user's alone, making a folder
// of the user's own private when it is not.
Status claim_private_folder(const std::filesystem::path& folder);
// Sends a second launch's arguments to the running instance; false when none of this user
// listens or it did not acknowledge them.
bool notify_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                             const std::string& cwd);

std::unique_ptr<Plugin> autostart(std::vector<std::string> launch_args = {});

struct UpdaterConfig {
    std::string endpoint;
    std::string public_key;
};
// The updater keeps its configuration as managed state (UpdaterConfig) for the update code.
std::unique_ptr<Plugin> updater(UpdaterConfig config);
std::unique_ptr<Plugin> process();

// Managed by the notification plug-in: commands show notifications through it, and its absence
// tells them the plug-in was never registered.
class NotificationPluginState {
public:
    explicit NotificationPluginState(NotificationBackend& backend) : backend_(&backend) {}
    Status show(const std::string& title, const std::string& body) const { return backend_->show(title, body); }

private:
    NotificationBackend* backend_;
};
std::unique_ptr<Plugin> notification();
std::unique_ptr<Plugin> global_shortcut(ShortcutHandler handler);

}  // namespace fw::plugins
