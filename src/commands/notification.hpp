#pragma once
// Desktop notifications for the pages: the web application's notifications arrive here
// through the bridge script of the main window.
#include <string>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}  // namespace fw

namespace tavrin::commands {

// Shows one notification with the title and body exactly as given; the plug-in's error text
// on failure, or the framework's state error when the plug-in was never registered.
fw::Status send_notification(const fw::AppHandle& app, const std::string& title, const std::string& body);

}  // namespace tavrin::commands
