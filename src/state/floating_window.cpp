/*
 * Builds the window options shared by the floating windows, plus the pill's variant of them. The
 * pill's options start from the shared ones and override only the fields in which the pill
 * differs.
 */
#include "state/floating_window.hpp"

#include <utility>

#include "state/navigation_gates.hpp"
#include "state/window_manager.hpp"

namespace tavrin {

fw::WindowOptions floating_window_options(std::string label, std::string page, std::string title, double width,
                                          double height, fw::LogicalPosition position) {
    fw::WindowOptions options;
    options.label = std::move(label);
    options.url = fw::WebviewUrl::app(std::move(page));
    options.title = std::move(title);
    options.width = width;
    options.height = height;
    options.position = position;
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.visible = false;
    options.focused = false;
    // A click on the pill must leave the keyboard focus in the application being dictated into.
    options.focusable = false;
    // Every floating window blocks the context menu and uses the local-page gates. It cannot leave
    // the page scheme's localhost, and outside links go to the system browser.
    options.initialization_scripts = {kContextMenuBlockerScript};
    options.on_navigation = local_window_may_navigate;
    options.open_externally = local_window_opens_externally;
    return options;
}

fw::WindowOptions pill_window_options(fw::LogicalPosition position) {
    auto options = floating_window_options(kPillWindowLabel, "pill.html", "Recording", WindowManager::kPillWidth,
                                           WindowManager::kPillHeight, position);
    // Overrides the hidden default so the pill appears as soon as it is created. The window
    // manager still calls show on it afterwards.
    options.visible = true;
    options.minimizable = false;
    options.maximizable = false;
    options.shadow = false;
    options.content_protected = true;
    options.visible_on_all_workspaces = true;
    return options;
}

}  // namespace tavrin
