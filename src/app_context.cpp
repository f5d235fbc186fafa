#include "app_context.hpp"

#include <map>
#include <string>

#include "config/build_config.hpp"

namespace tavrin {
namespace {

std::string placeholder_page(const std::string& title) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><main><h1>" + title + "</h1></main></body></html>\n";
}

// Small built-in pages until the front end is embedded.
const std::map<std::string, fw::Asset>& placeholder_assets() {
    static const std::map<std::string, fw::Asset> assets = [] {
        const std::string html = "text/html; charset=utf-8";
        std::map<std::string, fw::Asset> pages;
        pages["index.html"] = {html, placeholder_page("Tavrin")};
        pages["onboarding.html"] = {html, placeholder_page("Welcome to Tavrin")};
        pages["pill"] = {html, placeholder_page("Tavrin pill")};
        pages["toast"] = {html, placeholder_page("Tavrin toast")};
        return pages;
    }();
    return assets;
}

std::optional<fw::Asset> resolve_asset(const std::string& path) {
    std::string key = path;
    while (!key.empty() && key.front() == '/') key.erase(key.begin());
    if (key.empty()) key = "index.html";
    const auto& assets = placeholder_assets();
    auto found = assets.find(key);
    if (found == assets.end() && key.ends_with(".html")) found = assets.find(key.substr(0, key.size() - 5));
    if (found == assets.end()) return std::nullopt;
    return found->second;
}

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
    // Set-up decides which window appears first, and focuses it then.
    options.visible = false;
    return options;
}

}  // namespace

fw::AppContext build_app_context() {
    fw::AppContext context;
    context.identifier = config::kAppIdentifier;
    context.product_name = config::kProductName;
    context.version = config::kPackageVersion;
    context.windows.push_back(declared_window("dashboard", "index.html", "Tavrin"));
    context.windows.push_back(declared_window("onboarding", "onboarding.html", "Tavrin Setup"));
    context.assets = resolve_asset;
    return context;
}

}  // namespace tavrin
