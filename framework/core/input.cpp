/*
 * Provides one Clipboard and one KeySimulator, shared by the whole process, whose every operation
 * fails with kInputNotSupported and does nothing else.
 */
#include "framework/input.hpp"

namespace fw {
namespace {

class UnsupportedClipboard final : public Clipboard {
public:
    Status set_text(const std::string&) override { return err(kInputNotSupported); }
    Result<std::string> get_text() override { return err(kInputNotSupported); }
};

class UnsupportedKeySimulator final : public KeySimulator {
public:
    Status send(const KeyEvent&) override { return err(kInputNotSupported); }
};

}  // namespace

Clipboard& unsupported_clipboard() {
    // A function-local static is built on the first call, and the same object is returned on every
    // later call.
    static UnsupportedClipboard clipboard;
    return clipboard;
}

KeySimulator& unsupported_key_simulator() {
    static UnsupportedKeySimulator simulator;
    return simulator;
}

}  // namespace fw
