/*
 * Table-driven tests for fw::parse_accelerator. Each accepted text must parse into a modifier
 * bitmask and exactly one key name, print back in a fixed canonical form, and reparse to an equal
 * shortcut with the same id. Each refused text must fail with an error that holds a given phrase
 * and also the word "parse" or "invalid". A last test checks that id() is shared by different
 * spellings of one combination and differs across twelve distinct combinations.
 */
#include "framework/shortcut.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fw::kModAlt;
using fw::kModControl;
using fw::kModShift;
using fw::kModSuper;

// One accepted input, with the modifier bitmask and key name it must yield and the exact text
// to_string() must give back.
struct AcceleratorCase {
    std::string text;
    std::uint8_t modifiers;
    std::string key;
    std::string canonical;
};
// gtest finds this overload through the argument type and uses it to name a failing case by its
// quoted input, instead of printing the struct as raw bytes.
void PrintTo(const AcceleratorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AcceleratorTest : public ::testing::TestWithParam<AcceleratorCase> {};

TEST_P(AcceleratorTest, ParsesIntoModifiersAndOneKey) {
    const auto& c = GetParam();
    auto parsed = fw::parse_accelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value().modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed.value().key, c.key) << c.text;
    // The canonical text always lists modifiers as control, alt, shift, super and then the key,
    // whatever order the input used; e.g. "Shift+Super+Alt+Control+F24" becomes
    // "control+alt+shift+super+F24".
    EXPECT_EQ(parsed.value().to_string(), c.canonical);

    // The canonical text parses back into the same shortcut.
    auto again = fw::parse_accelerator(parsed.value().to_string());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), parsed.value());
    EXPECT_EQ(again.value().id(), parsed.value().id());
}

// The table shows several rules. Names match without regard to case. Aliases collapse: CmdOrCtrl,
// Ctrl and Control become control, Option becomes alt, Meta, Cmd and Command become super, Esc
// becomes Escape, Return becomes Enter and Up becomes ArrowUp. Letters become KeyX and digits
// DigitN, and punctuation characters map to their names. A repeated modifier counts once, and
// spaces around parts are ignored.
INSTANTIATE_TEST_SUITE_P(
    Texts, AcceleratorTest,
    ::testing::Values(
        AcceleratorCase{"CommandOrControl+Shift+Space", kModControl | kModShift, "Space", "control+shift+Space"},
        AcceleratorCase{"commandorcontrol+SHIFT+space", kModControl | kModShift, "Space", "control+shift+Space"},
        AcceleratorCase{"CmdOrCtrl+A", kModControl, "KeyA", "control+KeyA"},
        AcceleratorCase{"CommandOrCtrl+z", kModControl, "KeyZ", "control+KeyZ"},
        AcceleratorCase{"CmdOrControl+KeyQ", kModControl, "KeyQ", "control+KeyQ"},
        AcceleratorCase{"Ctrl+Alt+Delete", kModControl | kModAlt, "Delete", "control+alt+Delete"},
        AcceleratorCase{"Control+Option+1", kModControl | kModAlt, "Digit1", "control+alt+Digit1"},
        AcceleratorCase{"Alt+Digit0", kModAlt, "Digit0", "alt+Digit0"},
        AcceleratorCase{"Super+Meta+Cmd+Command+F1", kModSuper, "F1", "super+F1"},
        AcceleratorCase{"Shift+Super+Alt+Control+F24", kModShift | kModSuper | kModAlt | kModControl, "F24",
                        "control+alt+shift+super+F24"},
        AcceleratorCase{"Shift+f12", kModShift, "F12", "shift+F12"}, AcceleratorCase{"Escape", 0, "Escape", "Escape"},
        AcceleratorCase{"Esc", 0, "Escape", "Escape"},
        AcceleratorCase{"Ctrl+Return", kModControl, "Enter", "control+Enter"},
        AcceleratorCase{"Ctrl+Enter", kModControl, "Enter", "control+Enter"},
        AcceleratorCase{"Alt+Tab", kModAlt, "Tab", "alt+Tab"},
        AcceleratorCase{"Alt+Backspace", kModAlt, "Backspace", "alt+Backspace"},
        AcceleratorCase{"Alt+Insert", kModAlt, "Insert", "alt+Insert"},
        AcceleratorCase{"Alt+Home", kModAlt, "Home", "alt+Home"}, AcceleratorCase{"Alt+End", kModAlt, "End", "alt+End"},
        AcceleratorCase{"Alt+PageUp", kModAlt, "PageUp", "alt+PageUp"},
        AcceleratorCase{"Alt+pagedown", kModAlt, "PageDown", "alt+PageDown"},
        AcceleratorCase{"Control+Up", kModControl, "ArrowUp", "control+ArrowUp"},
        AcceleratorCase{"Control+ArrowDown", kModControl, "ArrowDown", "control+ArrowDown"},
        AcceleratorCase{"Control+Left", kModControl, "ArrowLeft", "control+ArrowLeft"},
        AcceleratorCase{"Control+arrowright", kModControl, "ArrowRight", "control+ArrowRight"},
        AcceleratorCase{"Ctrl+Comma", kModControl, "Comma", "control+Comma"},
        AcceleratorCase{"Ctrl+,", kModControl, "Comma", "control+Comma"},
        AcceleratorCase{"Ctrl+.", kModControl, "Period", "control+Period"},
        AcceleratorCase{"Ctrl+/", kModControl, "Slash", "control+Slash"},
        AcceleratorCase{"Ctrl+;", kModControl, "Semicolon", "control+Semicolon"},
        AcceleratorCase{"Ctrl+'", kModControl, "Quote", "control+Quote"},
        AcceleratorCase{"Ctrl+[", kModControl, "BracketLeft", "control+BracketLeft"},
        AcceleratorCase{"Ctrl+BracketRight", kModControl, "BracketRight", "control+BracketRight"},
        AcceleratorCase{"Ctrl+\\", kModControl, "Backslash", "control+Backslash"},
        AcceleratorCase{"Ctrl+Minus", kModControl, "Minus", "control+Minus"},
        AcceleratorCase{"Ctrl+-", kModControl, "Minus", "control+Minus"},
        AcceleratorCase{"Ctrl+=", kModControl, "Equal", "control+Equal"},
        AcceleratorCase{"Ctrl+`", kModControl, "Backquote", "control+Backquote"},
        AcceleratorCase{"Ctrl+Numpad7", kModControl, "Numpad7", "control+Numpad7"},
        AcceleratorCase{"Shift+Shift+A", kModShift, "KeyA", "shift+KeyA"},
        AcceleratorCase{" Ctrl + Shift + A ", kModControl | kModShift, "KeyA", "control+shift+KeyA"}));

// One refused input and a phrase that its error message must contain.
struct RefusedCase {
    std::string text;
    std::string message;  // part of the error text
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class RefusedAcceleratorTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAcceleratorTest, ExplainsWhy) {
    const auto& c = GetParam();
    auto parsed = fw::parse_accelerator(c.text);
    // If parsing wrongly succeeds, the failure message shows what the text was parsed into.
    ASSERT_FALSE(parsed.ok()) << c.text << " parsed as " << parsed.value().to_string();
    EXPECT_NE(parsed.error().find(c.message), std::string::npos) << parsed.error();
    // Callers tell a refused text apart by these words.
    std::string lowered = parsed.error();
    // The lambda takes an unsigned char so std::tolower never receives a negative char value,
    // which it does not accept.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_TRUE(lowered.find("parse") != std::string::npos || lowered.find("invalid") != std::string::npos)
        << parsed.error();
}

// The refusal classes are: an unknown key or modifier name; no key at all (empty, blank, or
// modifiers only); an empty segment from a leading, trailing or doubled '+'; a key followed by
// more parts; and key names outside the known set, such as F25, F0 or a two-letter word.
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedAcceleratorTest,
    ::testing::Values(RefusedCase{"Ctrl+Foo", "Unknown key: \"Foo\""},
                      RefusedCase{"CommandOrControl+Shift+Banana", "Unknown key: \"Banana\""},
                      RefusedCase{"Hyper+A", "Unknown modifier: \"Hyper\""}, RefusedCase{"", "no key"},
                      RefusedCase{"   ", "no key"}, RefusedCase{"Ctrl+Shift", "no key"}, RefusedCase{"Shift", "no key"},
                      RefusedCase{"Ctrl+", "empty key name"}, RefusedCase{"Ctrl++A", "empty key name"},
                      RefusedCase{"+A", "empty key name"}, RefusedCase{"A+Shift", "must come last"},
                      RefusedCase{"Ctrl+A+B", "must come last"}, RefusedCase{"F25", "Unknown key"},
                      RefusedCase{"Ctrl+F0", "Unknown key"}, RefusedCase{"Ctrl+AB", "Unknown key"}));

TEST(ShortcutId, EqualCombinationsShareAnIdOthersDoNot) {
    // A failed parse is recorded and yields 0, so the rest of the test still runs.
    auto id_of = [](const char* text) {
        auto parsed = fw::parse_accelerator(text);
        EXPECT_TRUE(parsed.ok()) << text;
        return parsed.ok() ? parsed.value().id() : 0u;
    };
    // Different spelling, order and case of one combination must give one id.
    EXPECT_EQ(id_of("CommandOrControl+Shift+Space"), id_of("shift+ctrl+space"));
    EXPECT_EQ(id_of("Alt+ArrowUp"), id_of("option+up"));

    std::set<std::uint32_t> ids;
    // These twelve combinations differ in at least one modifier or in the key; if any two shared
    // an id, the set would hold fewer than twelve entries.
    const std::vector<const char*> distinct = {"Ctrl+Space", "Shift+Space",      "Alt+Space", "Super+Space",
                                               "Space",      "Ctrl+Shift+Space", "Ctrl+A",    "Ctrl+B",
                                               "Escape",     "Ctrl+Escape",      "F1",        "F11"};
    for (const char* text : distinct) ids.insert(id_of(text));
    EXPECT_EQ(ids.size(), distinct.size());
}

}  // namespace
