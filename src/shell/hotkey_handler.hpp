#pragma once
// The handler of every global-shortcut event.
#include "framework/app.hpp"
#include "framework/shortcut.hpp"

namespace tavrin {

// Runs on the main thread for every press and release of a registered shortcut, inside the
// event loop that serves every window: it only reads the hotkey state and hands all
// recording work and every delay to tasks of their own.
void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState key_state);

}  // namespace tavrin
