/*
 * Builds the context the framework starts the application with: identity from the build
 * configuration, the embedded pages as an asset resolver, the page bridge names, and two declared
 * windows. Both windows come from declared_window, so they share size, fixed frame, hidden start
 * and the same navigation gates.
 */
#include "app_context.hpp"

#include <string>

#include "assets/embedded_pages.hpp"
#include "commands/onboarding.hpp"
#include "config/build_config.hpp"
#include "framework/embedded_assets.hpp"
#include "state/navigation_gates.hpp"

namespace tavrin {
namespace {

// Both declared windows: 900 x 700, centred, fixed in size, with a close button only.
fw::WindowOptions declared_window(std::string label, std::string page, std::string title) {
    fw::WindowOptions options;
    options.label = std::move(label);
    options.url = fw::WebviewUrl::app(std::move(page));
    options.title = std::move(title);
    options.width = 900;
    options.height = 700;
    options.center = true;
    options.resizable = false;
    options.maximizable = false;
    options.minimizable = false;
    options.closable = true;
    // The first handler also decides the window's first load; the second decides whether a refused
    // click or new-window link goes to the desktop's handler.
    options.on_navigation = local_window_may_navigate;
    options.open_externally = local_window_opens_externally;
    // Set-up decides which window appears first, and focuses it then.
    options.visible = false;
    return options;
}

}  // namespace

fw::PageNames page_names() {
    return fw::PageNames{config::kPageScheme, config::kPageGlobal, config::kPageMessageHandler};
}

fw::AppContext build_app_context() {
    fw::AppContext context;
    context.identifier = config::kAppIdentifier;
    context.product_name = config::kProductName;
    context.version = config::kPackageVersion;
    context.windows.push_back(declared_window("dashboard", "index.html", "Tavrin"));
    // The onboarding window takes its label and title from the onboarding commands, so those
    // commands and this context name the same window.
    context.windows.push_back(
        declared_window(commands::kOnboardingWindowLabel, "onboarding.html", commands::kOnboardingWindowTitle));
    context.assets = fw::EmbeddedAssets(assets::embedded_pages()).resolver();
    context.pages = page_names();
    return context;
}

}  // namespace tavrin
