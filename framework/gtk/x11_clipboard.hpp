#pragma once
// The X11 CLIPBOARD selection: owned by a hidden window of our own, on a connection and an
// event thread of our own, which serve other programs' requests for as long as we hold it.
#include <memory>
#include <string>

#include "framework/input.hpp"

namespace fw::gtk {

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard();
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Takes the selection with this text (as UTF8_STRING, STRING, TEXT). Text larger than one
    // X request is refused rather than sent piecewise.
    Status set_text(const std::string& text) override;
    // Asks the current owner (ourselves included) for UTF8_STRING, then STRING.
    Result<std::string> get_text() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fw::gtk
