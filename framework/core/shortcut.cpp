/*
 * Parses accelerator text such as "CmdOrCtrl+Shift+K" into a Shortcut (modifier bits plus a key
 * code name), renders it back in a fixed order, and hashes it into a stable id. parse_accelerator
 * splits the text on '+', trims and lower-cases each part, then looks it up first in the modifier
 * table and then in the key table. Modifiers are OR-ed together, and exactly one key must come
 * last. Both lookup tables are function-local statics built on first use.
 */
#include "framework/shortcut.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "framework/text.hpp"

namespace fw {
namespace {

// Narrows the view from both ends instead of copying, so the result points into the caller's text;
// the cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Expects a lower-cased name. Several spellings share one bit, so "ctrl" and "cmdorctrl" both give
// kModControl; an unknown name answers nullopt so the caller can try the key table next.
std::optional<std::uint8_t> modifier_named(const std::string& name) {
    static const std::map<std::string, std::uint8_t> modifiers = {
        {"shift", kModShift},
        {"control", kModControl},
        {"ctrl", kModControl},
        // "Command or Control" is Control everywhere but macOS.
        {"commandorcontrol", kModControl},
        {"cmdorctrl", kModControl},
        {"commandorctrl", kModControl},
        {"cmdorcontrol", kModControl},
        {"alt", kModAlt},
        {"option", kModAlt},
        {"super", kModSuper},
        {"meta", kModSuper},
        {"cmd", kModSuper},
        {"command", kModSuper},
    };
    auto found = modifiers.find(name);
    if (found == modifiers.end()) return std::nullopt;
    return found->second;
}

// Lower-cased accepted name -> key code name.
const std::map<std::string, std::string>& key_table() {
    // The immediately invoked lambda fills the table exactly once, and C++ makes that static
    // initialisation safe across threads.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> keys;
        // Each letter is accepted bare or under its code name, so "k" and "keyk" both map to
        // "KeyK".
        for (char c = 'A'; c <= 'Z'; ++c) {
            std::string code = std::string("Key") + c;
            keys[ascii_lower(std::string(1, c))] = code;
            keys[ascii_lower(code)] = code;
        }
        // Digits work the same way: "7" and "digit7" map to "Digit7", and "numpad7" maps to
        // "Numpad7".
        for (char c = '0'; c <= '9'; ++c) {
            std::string code = std::string("Digit") + c;
            keys[std::string(1, c)] = code;
            keys[ascii_lower(code)] = code;
            keys["numpad" + std::string(1, c)] = std::string("Numpad") + c;
        }
        // Maps "f1" through "f24" to "F1" through "F24".
        for (int n = 1; n <= 24; ++n) keys["f" + std::to_string(n)] = "F" + std::to_string(n);

        const std::vector<std::pair<std::vector<std::string>, std::string>> named = {
            {{"space"}, "Space"},
            {{"enter", "return"}, "Enter"},
            {{"tab"}, "Tab"},
            {{"escape", "esc"}, "Escape"},
            {{"backspace"}, "Backspace"},
            {{"delete"}, "Delete"},
            {{"insert"}, "Insert"},
            {{"home"}, "Home"},
            {{"end"}, "End"},
            {{"pageup"}, "PageUp"},
            {{"pagedown"}, "PageDown"},
            {{"up", "arrowup"}, "ArrowUp"},
            {{"down", "arrowdown"}, "ArrowDown"},
            {{"left", "arrowleft"}, "ArrowLeft"},
            {{"right", "arrowright"}, "ArrowRight"},
            {{"comma", ","}, "Comma"},
            {{"period", "."}, "Period"},
            {{"slash", "/"}, "Slash"},
            {{"semicolon", ";"}, "Semicolon"},
            {{"quote", "'"}, "Quote"},
            {{"bracketleft", "["}, "BracketLeft"},
            {{"bracketright", "]"}, "BracketRight"},
            {{"backslash", "\\"}, "Backslash"},
            {{"minus", "-"}, "Minus"},
            {{"equal", "="}, "Equal"},
            {{"backquote", "`"}, "Backquote"},
            {{"numpadadd"}, "NumpadAdd"},
            {{"numpadsubtract"}, "NumpadSubtract"},
            {{"numpadmultiply"}, "NumpadMultiply"},
            {{"numpaddivide"}, "NumpadDivide"},
            {{"numpaddecimal"}, "NumpadDecimal"},
            {{"numpadenter"}, "NumpadEnter"},
            {{"numpadequal"}, "NumpadEqual"},
            {{"capslock"}, "CapsLock"},
            {{"numlock"}, "NumLock"},
            {{"scrolllock"}, "ScrollLock"},
            {{"pause"}, "Pause"},
            {{"printscreen"}, "PrintScreen"},
            {{"audiovolumeup"}, "AudioVolumeUp"},
            {{"audiovolumedown"}, "AudioVolumeDown"},
            {{"audiovolumemute"}, "AudioVolumeMute"},
            {{"mediaplaypause"}, "MediaPlayPause"},
            {{"mediastop"}, "MediaStop"},
            {{"mediatracknext"}, "MediaTrackNext"},
            {{"mediatrackprevious"}, "MediaTrackPrevious"},
        };
        for (const auto& [names, code] : named) {
            for (const auto& name : names) keys[name] = code;
        }
        return keys;
    }();
    return table;
}

// The argument must already be lower-cased, because every name in the table is.
std::optional<std::string> key_named(const std::string& lowered) {
    const auto& table = key_table();
    auto found = table.find(lowered);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// Quotes the whole input rather than just the failing part.
Error parse_error(std::string_view text, const std::string& reason) {
    return err("Couldn't parse hotkey: invalid accelerator \"" + std::string(text) + "\": " + reason);
}

}  // namespace

// The modifier byte is mixed in first, then each character of the key; equal shortcuts therefore
// get equal ids, but two different ones can still collide in 32 bits.
std::uint32_t Shortcut::id() const {
    // FNV-1a over the modifier bits and the key code name: the same on every run.
    std::uint32_t hash = 2166136261u;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    mix(modifiers);
    for (char c : key) mix(static_cast<unsigned char>(c));
    return hash;
}

// The output order is fixed whatever the input order was, so "Shift+Ctrl+K" renders as
// "control+shift+KeyK".
std::string Shortcut::to_string() const {
    static const std::array<std::pair<std::uint8_t, const char*>, 4> order = {{
        {kModControl, "control"},
        {kModAlt, "alt"},
        {kModShift, "shift"},
        {kModSuper, "super"},
    }};
    std::string text;
    for (const auto& [bit, name] : order) {
        if (modifiers & bit) {
            text += name;
            text += '+';
        }
    }
    return text + key;
}

Result<Shortcut> parse_accelerator(std::string_view text) {
    // Whitespace-only input is rejected here, before any splitting.
    if (trim(text).empty()) return parse_error(text, "no key given");

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Each '+' ends a part, and parts are trimmed: "Ctrl + K" gives "Ctrl" and "K", while "Ctrl+"
    // gives a trailing empty part that fails below.
    for (;;) {
        auto plus = text.find('+', start);
        parts.push_back(
            trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    Shortcut shortcut;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = parts[i];
        if (part.empty()) return parse_error(text, "empty key name");
        const std::string lowered = ascii_lower(part);
        const bool last = i + 1 == parts.size();
        // The modifier lookup runs first; a modifier in last place fails, so "Shift" alone is an
        // error. A repeated modifier just ORs again, so "Shift+Shift+A" equals "Shift+A".
        if (auto modifier = modifier_named(lowered)) {
            if (last) return parse_error(text, "no key after the modifiers");
            shortcut.modifiers |= *modifier;
            continue;
        }
        auto key = key_named(lowered);
        // An unknown part is reported by its position: in last place as an unknown key, anywhere
        // earlier as an unknown modifier. These messages quote only that part.
        if (!key) {
            if (last) return err("Couldn't parse hotkey: Unknown key: \"" + std::string(part) + "\"");
            return err("Couldn't parse hotkey: Unknown modifier: \"" + std::string(part) + "\"");
        }
        // A key found before the end fails, as in "A+Shift".
        if (!last) return parse_error(text, "only one key is allowed and it must come last");
        shortcut.key = *key;
    }
    // On success the key is always set, because the last part can only pass as a key.
    return shortcut;
}

}  // namespace fw
