#pragma once
// The handler of every global-shortcut event.
#include "framework/app.hpp"
#include "framework/shortcut.hpp"

namespace tavrin {

// Runs on the main thread for every press and release of a registered shortcut.
void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState state);

}  // namespace tavrin
