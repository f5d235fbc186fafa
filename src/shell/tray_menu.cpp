/*
 * Builds the tray menu from the settings store, the registered input-device source and the sign-in
 * state, and sets it on the "main" tray icon. The microphone submenu appears only when devices are
 * listed. Each such build records in MicrophoneItems which device each item id stands for, and the
 * click handler reads that back. An unreadable store counts as no stored microphone and "toggle"
 * mode, not as a failure. Both submenus are enabled only when signed in. MicrophoneItems locks its
 * map because spawned tasks rebuild the menu while clicks read it.
 */
#include "shell/tray_menu.hpp"

#include <exception>
#include <memory>
#include <set>
#include <optional>

#include "commands/auth.hpp"
#include "commands/tray_refresh.hpp"
#include "commands/settings.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"

namespace tavrin {
namespace {

constexpr const char* kLogTarget = kSettingsCommandsTarget;

// A store that cannot be opened counts as no stored microphone.
std::optional<std::string> stored_microphone(const fw::AppHandle& app) {
    // Each of these helpers opens the store on its own.
    auto store = commands::open_settings_store(app);
    if (!store) return std::nullopt;
    return commands::stored_selected_microphone(*store.value());
}

// A store that cannot be opened counts as "toggle".
std::string stored_mode(const fw::AppHandle& app) {
    auto store = commands::open_settings_store(app);
    if (!store) return "toggle";
    return commands::stored_recording_mode_text(*store.value());
}

fw::MenuItem microphone_submenu(const fw::AppHandle& app, const std::optional<std::string>& stored,
                                const std::vector<std::string>& devices, bool signed_in) {
    std::vector<fw::MenuItem> items;
    // "System Default" is checked exactly when no microphone is stored.
    items.push_back(fw::MenuItem::check(kDefaultMicrophoneItem, "System Default", !stored.has_value()));
    const auto ids = microphone_item_ids(devices);
    std::map<std::string, std::string> names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // A stored device that is not present now leaves no item checked, though the title below
        // still names it.
        items.push_back(fw::MenuItem::check(ids[i], devices[i], stored && *stored == devices[i]));
        names.emplace(ids[i], devices[i]);
    }
    // Made on the first build; the const handle is copied because managing state needs a non-const
    // one.
    if (!app.try_state<MicrophoneItems>()) (void)fw::AppHandle(app).manage(std::make_shared<MicrophoneItems>());
    // The whole map is replaced, so ids from an earlier build with other devices do not linger.
    if (auto known = app.try_state<MicrophoneItems>()) known->replace(std::move(names));
    std::string title = stored ? "Microphone: " + *stored : "Microphone: Default";
    return fw::MenuItem::submenu("microphones", std::move(title), signed_in, std::move(items));
}

bool signed_in_now(const fw::AppHandle& app) {
    auto auth = app.try_state<commands::AuthState>();
    // Signed in only when AuthState is managed and its credentials are complete.
    return auth && auth->read_credentials().is_complete();
}

}  // namespace

void MicrophoneItems::replace(std::map<std::string, std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
}

std::optional<std::string> MicrophoneItems::device_of(const std::string& item_id) const {
    std::lock_guard lock(mutex_);
    auto found = names_.find(item_id);
    if (found == names_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> microphone_item_ids(const std::vector<std::string>& devices) {
    // Seeded with the default item's id, so a device named "default" cannot take it.
    std::set<std::string> taken{kDefaultMicrophoneItem};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        std::string id = kMicrophoneItemPrefix + devices[i];
        // For ["Mic", "Mic", "default"]: "microphone_Mic", then "microphone_Mic_2" (position 2),
        // then "microphone_default_3". While a candidate is still taken, the position grows by the
        // device count.
        for (std::size_t position = i + 1; taken.count(id) > 0; position += devices.size()) {
            id = kMicrophoneItemPrefix + devices[i] + "_" + std::to_string(position);
        }
        taken.insert(id);
        ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<std::string> input_device_names(const fw::AppHandle& app) {
    auto source = app.try_state<InputDeviceNames>();
    // No registered source, or an empty function, gives no devices; an exception from the source
    // is also turned into an empty list.
    if (!source || !source->list) return {};
    try {
        return source->list();
    } catch (const std::exception&) {
        return {};
    }
}

fw::Result<fw::Menu> build_tray_menu(const fw::AppHandle& app, bool signed_in) {
    const auto microphone = stored_microphone(app);
    const auto devices = input_device_names(app);
    const auto mode = stored_mode(app);

    fw::Menu menu;
    // Without devices the microphone submenu is left out and MicrophoneItems is not updated.
    if (!devices.empty()) menu.push_back(microphone_submenu(app, microphone, devices, signed_in));
    menu.push_back(fw::MenuItem::submenu(
        "recording_mode", "Recording Mode", signed_in,
        {fw::MenuItem::check("recording_mode_toggle", "Toggle", mode == "toggle"),
         fw::MenuItem::check("recording_mode_push_to_talk", "Push-to-Talk", mode == "push_to_talk")}));
    menu.push_back(fw::MenuItem::separator());
    menu.push_back(fw::MenuItem::normal("open_tavrin", "Open Tavrin"));
    menu.push_back(fw::MenuItem::normal("app_dashboard", "App Dashboard"));
    menu.push_back(fw::MenuItem::normal("check_updates", "Check for Updates"));
    menu.push_back(fw::MenuItem::separator());
    menu.push_back(fw::MenuItem::normal("quit", "Quit Tavrin"));
    return menu;
}

fw::Status update_tray_menu(fw::AppHandle& app) {
    auto menu = build_tray_menu(app, signed_in_now(app));
    // Build errors are returned with the command's prefix, and the tray is left untouched.
    if (!menu) return fw::err(commands::kBuildTrayMenuFailed + menu.error());

    auto& tray = app.tray();
    // The menu has already been built, and MicrophoneItems refreshed, before this check; a missing
    // icon is only a warning with success returned.
    if (!tray.exists(kMainTrayId)) {
        fw::log::warn(kLogTarget, "Tray icon not found");
        return {};
    }
    if (auto set = tray.set_menu(kMainTrayId, menu.value()); !set) {
        return fw::err(commands::kSetTrayMenuFailed + set.error());
    }
    fw::log::info(kLogTarget, "Tray menu updated successfully");
    return {};
}

}  // namespace tavrin
