#pragma once
// The tray icon's menu: composed whole from the stored microphone and recording mode, the
// input devices present now and whether a user is signed in, and put on the icon at once.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"
#include "framework/tray.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin {

inline constexpr const char* kMainTrayId = "main";
inline constexpr const char* kDefaultMicrophoneItem = "microphone_default";
inline constexpr const char* kMicrophoneItemPrefix = "microphone_";

// Where the menu takes the names of the input devices from. Managed state; until the audio
// side registers one, the menu lists no device.
struct InputDeviceNames {
    std::function<std::vector<std::string>()> list;
};

// The device each microphone item of the menu built last stands for, by item id. Managed state,
// made by the first build.
class MicrophoneItems {
public:
    void replace(std::map<std::string, std::string> names);
    std::optional<std::string> device_of(const std::string& item_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> names_;
};

// The item id of each device, in order, no two alike and none "microphone_default" (the
// "System Default" item's): "microphone_" and the name, and where an item before it has that id
// already (a device named "default", two devices of one name) its position in the list after it.
std::vector<std::string> microphone_item_ids(const std::vector<std::string>& devices);

// The names in the order the source reports them; empty when none is registered or the
// source fails.
std::vector<std::string> input_device_names(const fw::AppHandle& app);

// Never waits for anything; the menu, or the menu facility's error.
fw::Result<fw::Menu> build_tray_menu(const fw::AppHandle& app, bool signed_in);
// Rebuilds the menu from the credentials held now and sets it on the tray icon "main".
fw::Status update_tray_menu(fw::AppHandle& app);

}  // namespace tavrin
