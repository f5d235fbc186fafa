#pragma once
// Commands change what the tray menu shows (signed in or out, the microphone, the recording
// mode); the desktop shell owns the menu and registers how to rebuild it, so commands never
// reach up into the shell.
#include <functional>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin::commands {

// The beginnings of the errors of a tray menu rebuild, whoever rebuilds it.
inline constexpr const char* kBuildTrayMenuFailed = "Failed to build tray menu: ";
inline constexpr const char* kSetTrayMenuFailed = "Failed to set tray menu: ";

// Managed state, registered by set-up before any command can run.
struct TrayMenuRebuilder {
    std::function<fw::Status(fw::AppHandle&)> rebuild;
};

// Rebuilds the tray menu through the registered rebuilder. Without one there is no tray whose
// menu could be stale, which is not an error.
fw::Status rebuild_tray_menu(fw::AppHandle& app);

}  // namespace tavrin::commands
