/*
 * Checks the hotkey text helpers. normalize_key rewrites a single key name to a canonical one, and
 * normalize_hotkey applies it to each piece from split_hotkey before joining them again with '+'.
 * validate_hotkey reports the first broken rule as a message. Modifier aliases match in any letter
 * case, while arrow names, Return and punctuation match only as written. Nothing is trimmed, so
 * spaced or empty pieces pass through unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/key_normalizer.hpp"

namespace {

using tavrin::commands::normalize_hotkey;
using tavrin::commands::normalize_key;
using tavrin::commands::split_hotkey;
using tavrin::commands::validate_hotkey;

struct Rewrite {
    std::string input;
    std::string expected;
};

// Ctrl, Cmd, Meta, Super and Command all fold into CommandOrControl, but Control keeps its own
// name; 'arrowup' and 'return' stay as they are because only the exact spelling is rewritten.
TEST(KeyNormalizer, RewritesKeyNames) {
    const std::vector<Rewrite> cases = {
        {"ctrl", "CommandOrControl"},
        {"CMD", "CommandOrControl"},
        {"Meta", "CommandOrControl"},
        {"sUpEr", "CommandOrControl"},
        {"command", "CommandOrControl"},
        {"Control", "Control"},
        {"CONTROL", "Control"},
        {"alt", "Alt"},
        {"Option", "Alt"},
        {"SHIFT", "Shift"},
        {"space", "Space"},
        {" ", "Space"},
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
        {"ArrowUp", "Up"},
        {"ArrowDown", "Down"},
        {"ArrowLeft", "Left"},
        {"ArrowRight", "Right"},
        {"Return", "Enter"},
        {"arrowup", "arrowup"},
        {"return", "return"},
        {"a", "a"},
        {"A", "A"},
        {"F13", "F13"},
        {"Numpad5", "Numpad5"},
        {"CommandOrControl", "CommandOrControl"},
        {"", ""},
        {" A", " A"},
        {"--", "--"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_key(c.input), c.expected) << "key '" << c.input << "'";
}

// 'Ctrl++' splits into 'Ctrl', '' and '', and only the first piece is rewritten, so rejoining
// gives 'CommandOrControl++'; 'Ctrl + A' stays because its pieces 'Ctrl ' and ' A' carry spaces.
TEST(KeyNormalizer, NormalisesEveryPartAndKeepsTheShape) {
    const std::vector<Rewrite> cases = {
        {"ctrl+shift+a", "CommandOrControl+Shift+a"},
        {"Cmd+Option+Return", "CommandOrControl+Alt+Enter"},
        {"META+SPACE", "CommandOrControl+Space"},
        {"Control+ArrowUp", "Control+Up"},
        {"Ctrl+-", "CommandOrControl+Minus"},
        {"Alt+ ", "Alt+Space"},
        {"Ctrl + A", "Ctrl + A"},
        {"Ctrl++", "CommandOrControl++"},
        {"", ""},
        {"CommandOrControl+Shift+Space", "CommandOrControl+Shift+Space"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_hotkey(c.input), c.expected) << "hotkey '" << c.input << "'";
}

TEST(KeyNormalizer, SplitsAtEveryPlusWithoutTrimming) {
    // Even empty input yields one empty piece, which is why validation counts it as one key.
    EXPECT_EQ(split_hotkey(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_hotkey("Ctrl++A"), (std::vector<std::string>{"Ctrl", "", "A"}));
    EXPECT_EQ(split_hotkey(" a + b "), (std::vector<std::string>{" a ", " b "}));
}

struct Verdict {
    std::string hotkey;
    std::string error;  // empty: valid
};

// The checks run in order: fewer than 2 pieces, more than 5, no modifier, a first piece that is
// not a modifier, then an empty piece. Validation sees the text as given, so 'ctrl+shift+a' has no
// modifier, and 'shift+Ctrl+A' has the modifier Ctrl but fails the start rule. Keys after the
// first are not checked against a list, so 'Super+Banana' passes.
TEST(KeyNormalizer, ValidatesCombinationRulesInOrder) {
    const std::string start = "Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)";
    const std::vector<Verdict> cases = {
        {"", "Minimum 2 key(s) required"},
        {"Ctrl", "Minimum 2 key(s) required"},
        {"A+B+C+D+E+F", "Maximum 5 keys allowed in combination"},
        {"Ctrl+Shift+Alt+Meta+Super+A", "Maximum 5 keys allowed in combination"},
        {"ctrl+shift+a", "At least one modifier key is required"},
        {"A+B", "At least one modifier key is required"},
        {"A+Ctrl", start},
        {"shift+Ctrl+A", start},
        {"+Ctrl", start},
        {"Ctrl+", "Invalid key: "},
        {"Ctrl++A", "Invalid key: "},
        {"Ctrl+Shift", ""},
        {"Option+Space", ""},
        {"Super+Banana", ""},
        {"CommandOrControl+Shift+Space", ""},
        {"Command+Control+Alt+Shift+K", ""},
    };
    for (const auto& c : cases) {
        auto verdict = validate_hotkey(c.hotkey);
        if (c.error.empty()) {
            EXPECT_TRUE(verdict.ok()) << c.hotkey << ": " << (verdict.ok() ? "" : verdict.error());
        } else {
            // ASSERT ends the test here, so error() is never read from a result that is ok.
            ASSERT_FALSE(verdict.ok()) << c.hotkey;
            EXPECT_EQ(verdict.error(), c.error) << c.hotkey;
        }
    }
}

}  // namespace
