#pragma once
// Text on the system clipboard and synthetic key events sent to the focused application.
#include <string>

#include "framework/result.hpp"

namespace fw {

inline constexpr const char* kInputNotSupported = "not supported by this backend";

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Puts UTF-8 text on the clipboard; it replaces whatever was there.
    virtual Status set_text(const std::string& text) = 0;
    // The clipboard's current text, from whichever program holds it.
    virtual Result<std::string> get_text() = 0;
};

enum class KeyDirection { Down, Up };

// One key by its X keysym name ("Control_L", "v", "Return"), pressed or released.
struct KeyEvent {
    std::string key;
    KeyDirection direction = KeyDirection::Down;
};

class KeySimulator {
public:
    virtual ~KeySimulator() = default;
    // Sends one event; it reaches whichever window has the keyboard focus.
    virtual Status send(const KeyEvent& event) = 0;
};

// What a backend without a clipboard or key injection answers: every call fails.
Clipboard& unsupported_clipboard();
KeySimulator& unsupported_key_simulator();

}  // namespace fw
