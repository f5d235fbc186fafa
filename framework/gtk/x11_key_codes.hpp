#pragma once
// The X key symbol of a shortcut's key code name ("KeyA", "Digit1", "Space", "F5", "ArrowUp" …).
#include <optional>
#include <string_view>

namespace fw::gtk::x11 {

// None for a name the shortcut parser does not produce.
std::optional<unsigned long> keysym_for_key(std::string_view key);

}  // namespace fw::gtk::x11
