#pragma once
// The scripts injected into the windows' documents: the context-menu blocker of the pill and
// the toast, and the navigation handler and notification bridge of the main window.
#include <span>
#include <string>
#include <string_view>

#include "state/floating_window.hpp"

namespace tavrin {

// Keeps links to the web application's own hosts in the window and sends every other link,
// middle clicks and "_blank" targets to the system browser. `domains` become TAVRIN_DOMAINS.
std::string navigation_handler_script(std::span<const std::string_view> domains);
// The same with the production and staging domains of this build.
std::string navigation_handler_script();

// Turns the page's standard web notifications into calls of the command `show_notification`.
const std::string& notification_bridge_script();

// What "main" runs in every document: the navigation handler, a line feed, the bridge.
std::string main_window_initialization_script();

}  // namespace tavrin
