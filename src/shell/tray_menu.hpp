#pragma once
// The tray icon's menu: composed whole from the stored microphone and recording mode, the
// input devices present now and whether a user is signed in, and put on the icon at once.
#include <functional>
#include <string>
#include <vector>

#include "framework/result.hpp"
#include "framework/tray.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin {

inline constexpr const char* kMainTrayId = "main";

// Where the menu takes the names of the input devices from. Managed state; until the audio
// side registers one, the menu lists no device.
struct InputDeviceNames {
    std::function<std::vector<std::string>()> list;
};

// The names in the order the source reports them; empty when none is registered or the
// source fails.
std::vector<std::string> input_device_names(const fw::AppHandle& app);

// Never waits for anything; the menu, or the menu facility's error.
fw::Result<fw::Menu> build_tray_menu(const fw::AppHandle& app, bool signed_in);
// Rebuilds the menu from the credentials held now and sets it on the tray icon "main".
fw::Status update_tray_menu(fw::AppHandle& app);

}  // namespace tavrin
