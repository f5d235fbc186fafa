#pragma once
// Global shortcuts: accelerator texts ("CommandOrControl+Shift+Space") parsed into a set of
// modifiers and one key code; registration without key auto-repeat.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace fw {

enum Modifier : std::uint8_t {
    kModShift = 1,
    kModControl = 2,
    kModAlt = 4,
    kModSuper = 8,
};

struct Shortcut {
    std::uint8_t modifiers = 0;
    std::string key;  // key code name: "Space", "KeyA", "Digit1", "F5", "Escape", "ArrowUp" …

    // Stable identifier of the combination.
    std::uint32_t id() const;
    // Canonical text, e.g. "control+shift+Space".
    std::string to_string() const;
    bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// Parses an accelerator text. "CommandOrControl"/"CmdOrCtrl" mean Control on this platform.
Result<Shortcut> parse_accelerator(std::string_view text);

class AppHandle;
using ShortcutHandler = std::function<void(AppHandle& app, const Shortcut& shortcut, ShortcutState state)>;

// What a backend implements: grab and release one combination.
class ShortcutBackend {
public:
    virtual ~ShortcutBackend() = default;
    virtual Status grab(const Shortcut& shortcut) = 0;
    virtual Status release(const Shortcut& shortcut) = 0;
};

}  // namespace fw
