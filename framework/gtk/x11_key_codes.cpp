/*
 * Maps framework key names such as "KeyA", "Digit5", "F12" or "ArrowUp" to X keysyms. Letters,
 * digits, numpad digits and F1 to F24 are computed as an offset from the first keysym of their
 * run, and the rest come from a fixed table. Any other name gives no value.
 */
#include "x11_key_codes.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <map>
#include <string>

namespace fw::gtk::x11 {
namespace {

// std::less<> lets find take a string_view without building a std::string; the table is built
// once, on the first call.
const std::map<std::string, unsigned long, std::less<>>& named_keys() {
    static const std::map<std::string, unsigned long, std::less<>> keys = {
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace},
        {"Delete", XK_Delete},
        {"Insert", XK_Insert},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Page_Up},
        {"PageDown", XK_Page_Down},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"Backquote", XK_grave},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadEnter", XK_KP_Enter},
        {"NumpadEqual", XK_KP_Equal},
        {"CapsLock", XK_Caps_Lock},
        {"NumLock", XK_Num_Lock},
        {"ScrollLock", XK_Scroll_Lock},
        {"Pause", XK_Pause},
        {"PrintScreen", XK_Print},
        {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", XF86XK_AudioLowerVolume},
        {"AudioVolumeMute", XF86XK_AudioMute},
        {"MediaPlayPause", XF86XK_AudioPlay},
        {"MediaStop", XF86XK_AudioStop},
        {"MediaTrackNext", XF86XK_AudioNext},
        {"MediaTrackPrevious", XF86XK_AudioPrev},
    };
    return keys;
}

// The number after `prefix` when `key` is exactly prefix + digits within [low, high].
std::optional<int> numbered(std::string_view key, std::string_view prefix, int low, int high) {
    // Only one or two characters after the prefix, so "F" and "F123" are refused and value cannot
    // overflow.
    if (!key.starts_with(prefix) || key.size() == prefix.size() || key.size() > prefix.size() + 2) return std::nullopt;
    int value = 0;
    for (char c : key.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // "F25" and "F0" fall outside [1, 24]; "F05" reads as 5 and is accepted.
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

std::optional<unsigned long> keysym_for_key(std::string_view key) {
    // The uppercase letter picks a lowercase keysym: "KeyC" gives XK_a + 2, XK_c.
    if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') {
        return XK_a + static_cast<unsigned long>(key[3] - 'A');
    }
    // "Digit7" gives XK_0 + 7.
    if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') {
        return XK_0 + static_cast<unsigned long>(key[5] - '0');
    }
    // The length check leaves names like "NumpadAdd" to the table; "Numpad3" gives XK_KP_0 + 3.
    if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9') {
        return XK_KP_0 + static_cast<unsigned long>(key[6] - '0');
    }
    // "F12" gives XK_F1 + 11.
    if (auto n = numbered(key, "F", 1, 24)) return XK_F1 + static_cast<unsigned long>(*n - 1);
    // Names are matched exactly and case-sensitively, so "space" finds nothing.
    auto found = named_keys().find(key);
    if (found == named_keys().end()) return std::nullopt;
    return found->second;
}

}  // namespace fw::gtk::x11
