/*
 * Rewrites hotkey texts into accelerator names by splitting at '+', mapping each part through
 * three lookup tables in a fixed order, and rejoining with '+'. validate_hotkey checks the same
 * split parts against count, modifier and emptiness rules. Normalising and validating do not call
 * each other, so a caller must pick the order: is_modifier knows "Ctrl" but not the lower-case
 * "ctrl" that normalising would rewrite.
 */
#include "commands/key_normalizer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "framework/text.hpp"

namespace tavrin::commands {
namespace {

using Mapping = std::pair<std::string_view, std::string_view>;

// Matched against the ASCII lower-cased key, so "CTRL", "Ctrl" and "ctrl" all become
// CommandOrControl, while "control" alone becomes Control.
constexpr std::array<Mapping, 10> kLowerCaseNames{{
    {"cmd", "CommandOrControl"},
    {"ctrl", "CommandOrControl"},
    {"meta", "CommandOrControl"},
    {"super", "CommandOrControl"},
    {"command", "CommandOrControl"},
    {"control", "Control"},
    {"alt", "Alt"},
    {"option", "Alt"},
    {"shift", "Shift"},
    {"space", "Space"},
}};

// Consulted only for one-character keys, compared as written.
constexpr std::array<Mapping, 11> kPunctuation{{
    {"'", "Quote"},
    {",", "Comma"},
    {"-", "Minus"},
    {".", "Period"},
    {"/", "Slash"},
    {";", "Semicolon"},
    {"=", "Equal"},
    {"[", "BracketLeft"},
    {"\\", "Backslash"},
    {"]", "BracketRight"},
    {"`", "Backquote"},
}};

constexpr std::array<Mapping, 6> kExactNames{{
    {" ", "Space"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Return", "Enter"},
}};

// Compared case-sensitively by is_modifier: "Shift" is a modifier, "shift" is not, and "Control"
// and "CommandOrControl" are both accepted.
constexpr std::array<std::string_view, 10> kModifiers{
    "Alt", "Cmd", "Ctrl", "Meta", "Shift", "Super", "Option", "Control", "Command", "CommandOrControl",
};

template <std::size_t N>
const std::string_view* find_mapping(const std::array<Mapping, N>& table, std::string_view key) {
    for (const auto& [from, to] : table) {
        if (from == key) return &to;
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> split_hotkey(std::string_view hotkey) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        // Example: "Ctrl++" finds '+' at 4 giving "Ctrl", then at 5 giving "", then none, leaving
        // "" from 6; so three parts, and a trailing '+' always adds an empty last part.
        std::size_t plus = hotkey.find('+', start);
        if (plus == std::string_view::npos) {
            parts.emplace_back(hotkey.substr(start));
            return parts;
        }
        parts.emplace_back(hotkey.substr(start, plus - start));
        start = plus + 1;
    }
}

bool is_modifier(std::string_view part) {
    return std::find(kModifiers.begin(), kModifiers.end(), part) != kModifiers.end();
}

std::string normalize_key(std::string_view key) {
    // Every name the lower-case table knows is ASCII, so ASCII lower-casing decides a match
    // exactly as full lower-casing would.
    if (const auto* mapped = find_mapping(kLowerCaseNames, fw::ascii_lower(key))) return std::string(*mapped);
    if (key.size() == 1) {
        if (const auto* mapped = find_mapping(kPunctuation, key)) return std::string(*mapped);
    }
    // Exact, case-sensitive names are tried last, so "Return" becomes Enter while "return" falls
    // through and is returned as written.
    if (const auto* mapped = find_mapping(kExactNames, key)) return std::string(*mapped);
    return std::string(key);
}

std::string normalize_hotkey(std::string_view hotkey) {
    std::string normalized;
    bool first = true;
    for (const auto& part : split_hotkey(hotkey)) {
        if (!first) normalized += '+';
        normalized += normalize_key(part);
        first = false;
    }
    return normalized;
}

fw::Status validate_hotkey(std::string_view hotkey) {
    const auto parts = split_hotkey(hotkey);
    // Count is checked first: "Ctrl" alone fails here with the minimum message before any modifier
    // rule is looked at.
    if (parts.size() < kMinHotkeyParts) return fw::err(fmt::format("Minimum {} key(s) required", kMinHotkeyParts));
    if (parts.size() > kMaxHotkeyParts) {
        return fw::err(fmt::format("Maximum {} keys allowed in combination", kMaxHotkeyParts));
    }
    if (std::none_of(parts.begin(), parts.end(), [](const std::string& part) { return is_modifier(part); })) {
        return fw::err("At least one modifier key is required");
    }
    if (!is_modifier(parts.front())) {
        return fw::err("Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)");
    }
    // Runs after the modifier checks, so "Ctrl+" passes them with parts "Ctrl" and "" and fails
    // here with "Invalid key: " followed by nothing.
    for (const auto& part : parts) {
        if (part.empty()) return fw::err("Invalid key: " + part);
    }
    return {};
}

}  // namespace tavrin::commands
