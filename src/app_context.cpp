#include "app_context.hpp"

#include <string>

#include "assets/embedded_pages.hpp"
#include "config/build_config.hpp"
#include "framework/embedded_assets.hpp"
#include "shell/navigation_gates.hpp"

namespace tavrin {
namespace {

fw::WindowOptions declared_window(std::string label, std::string page, std::string title, double width,
                                  double height) {
    fw::WindowOptions options;
    options.label = std::move(label);
    options.url = fw::WebviewUrl::app(std::move(page));
    options.title = std::move(title);
    options.width = width;
    options.height = height;
    options.center = true;
    options.on_navigation = local_window_may_navigate;
    options.open_externally = local_window_opens_externally;
    // Set-up decides which window appears first.
    options.visible = false;
    options.focused = false;
    return options;
}

}  // namespace

fw::AppContext build_app_context() {
    fw::AppContext context;
    context.identifier = config::kAppIdentifier;
    context.product_name = config::kProductName;
    context.version = config::kPackageVersion;
    context.windows.push_back(declared_window("dashboard", "index.html", "Tavrin", 1200, 800));
    context.windows.push_back(declared_window("onboarding", "onboarding.html", "Welcome to Tavrin", 900, 700));
    context.assets = fw::EmbeddedAssets(assets::embedded_pages()).resolver();
    return context;
}

}  // namespace tavrin
