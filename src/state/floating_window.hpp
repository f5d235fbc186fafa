#pragma once
// The options of the two small windows that float over the user's work, the pill and the
// toast: undecorated, transparent, above everything, out of the taskbar and never focused.
#include <string>

#include "framework/window.hpp"

namespace tavrin {

inline constexpr const char* kPillWindowLabel = "pill";
inline constexpr const char* kToastWindowLabel = "toast";

// A right click on the pill or the toast opens no menu.
inline constexpr const char* kContextMenuBlockerScript =
    "document.addEventListener('contextmenu', e => e.preventDefault());";

// Hidden until shown; not resizable; no focus on creation nor on a click.
fw::WindowOptions floating_window_options(std::string label, std::string page, std::string title, double width,
                                          double height, fw::LogicalPosition position);

// The pill as the pill commands create it when none exists: shown at once, on every
// workspace, without a shadow, not minimizable or maximizable, kept out of screen captures.
fw::WindowOptions pill_window_options(fw::LogicalPosition position);

}  // namespace tavrin
