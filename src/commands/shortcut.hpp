#pragma once
// Replaces the primary recording hotkey while the program runs: checked, registered with the
// global-shortcut plug-in in place of the old one, and kept in the "settings" store.
#include <cstddef>
#include <string>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin::commands {

inline constexpr std::size_t kMaxShortcutBytes = 100;
// A hotkey that was registered but could not be stored is taken back; the previous one stays.
inline constexpr const char* kHotkeyNotSavedError =
    "The new hotkey could not be saved, so the previous hotkey is still in use.";

// The texts a refused registration turns into, by what the plug-in's error says.
std::string classify_registration_error(const std::string& error);

// `shortcut` is stored as given; its normalised form is what gets registered. Only a hotkey
// that was stored stays registered, and a stored one is announced with "settings-changed".
fw::Status set_global_shortcut(fw::AppHandle& app, const std::string& shortcut);

}  // namespace tavrin::commands
