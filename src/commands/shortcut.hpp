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

// The texts a refused registration turns into, by what the plug-in's error says.
std::string classify_registration_error(const std::string& error);

// `shortcut` is stored as given; its normalised form is what gets registered.
fw::Status set_global_shortcut(fw::AppHandle& app, const std::string& shortcut);

}  // namespace tavrin::commands
