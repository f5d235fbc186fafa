#pragma once
// The framework's plug-ins, registered on the builder in the order the program chooses.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// The logging plug-in's file is opened anew under its name, its folder made again when it was
// removed: later records reach that file instead of a deleted one. Nothing without the plug-in.
void reopen_log_files();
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
    // The manifest's address: https (or loopback http when allowed).
    std::string endpoint;
    // Base64 of the minisign public-key file; empty or malformed, no update installs.
    std::string public_key;
    // Test builds only: a loopback http endpoint and package address are accepted.
    bool allow_loopback_http = false;
    std::size_t max_manifest_bytes = 1024 * 1024;
    // The download, and separately the program unpacked from it.
    std::size_t max_package_bytes = 256 * 1024 * 1024;
    // How long a new program runs its loop after its set-up before it confirms itself and the
    // old one is removed; counted on the application's clock.
    std::chrono::milliseconds confirm_after{std::chrono::seconds(30)};
    // Hears each step of a trial start: "marker written", "set-up done", "old program removed",
    // "confirmed" (tests stop a program there).
    std::function<void(std::string_view step)> trial_step;
};

// How the updater reaches the network; the program hands in its own HTTP client as managed
// state (a shared_ptr<UpdateHttp>). One GET, redirects not followed (the updater checks each
// hop itself; `location` is the redirect's target made absolute against the address asked
// for). `on_head` hears the status and the announced length before any of the body;
// false from it ends the transfer there. The body then goes to `on_chunk` as it arrives, and
// false from that ends the transfer with an error. A download may take as long as it needs:
// only silence ends it. Called on a task; may block.
struct UpdateHttpReply {
    long status = 0;
    std::optional<std::string> location;
};
struct UpdateHttpHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};
using UpdateHeadCheck = std::function<bool(const UpdateHttpHead& head)>;
using UpdateBodySink = std::function<bool(std::string_view chunk)>;
class UpdateHttp {
public:
    virtual ~UpdateHttp() = default;
    virtual Result<UpdateHttpReply> get(const std::string& url, const UpdateHeadCheck& on_head,
                                        const UpdateBodySink& on_chunk) = 0;
};

// Page commands:
//   plugin:updater|check -> null when the manifest offers no newer version, else
//     {rid, version, currentVersion, date, body, rawJson}
//   plugin:updater|download_and_install {rid, onEvent?} -> null once the verified program
//     has replaced this one; onEvent is a channel (channel.hpp) that hears
//     {"event": "Started", "data": {"contentLength": null}}, {"event": "Progress",
//     "data": {"chunkLength": N}} per piece, and {"event": "Finished"} after the download.
// Nothing is written next to the program before the package's signature has been verified.
// `check` announces only what can install: the signature's metadata is verified and the
// program's folder must take a new file. Install failures that are not the network's start
// with kUpdateNotInstalled, words a user can be shown.
inline constexpr const char* kUpdateNotInstalled = "The update cannot be installed: ";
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
