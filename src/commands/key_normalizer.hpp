#pragma once
// Hotkey texts: key names joined by "+". The normaliser rewrites the names people and pages
// write into the accelerator names the global-shortcut parser accepts; the validator checks
// the combination rules and answers with a message meant for the user.
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace tavrin::commands {

inline constexpr std::size_t kMinHotkeyParts = 2;
inline constexpr std::size_t kMaxHotkeyParts = 5;

// Splits at every "+": no trimming, empty parts count ("" is one empty part).
std::vector<std::string> split_hotkey(std::string_view hotkey);

bool is_modifier(std::string_view part);
std::string normalize_key(std::string_view key);
std::string normalize_hotkey(std::string_view hotkey);
fw::Status validate_hotkey(std::string_view hotkey);

}  // namespace tavrin::commands
