#pragma once
// What a backend (headless, gtk) implements, and the host through which it reports page
// calls and desktop events back to the framework core.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/commands.hpp"
#include "framework/desktop.hpp"
#include "framework/input.hpp"
#include "framework/shortcut.hpp"
#include "framework/store.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace fw {

struct Asset {
    std::string mime_type;
    std::string bytes;
};
// Serves the embedded pages: request path ("index.html", "assets/app.js") to content.
using AssetResolver = std::function<std::optional<Asset>(const std::string& path)>;

// An answer of the framework's scheme; the headers hold Content-Type.
struct AssetResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The names under which the application's pages meet the framework: the URI scheme of the
// embedded pages (<scheme>://localhost/<path>), the page global of the command bridge
// (window.<page_global>) and the script message handler the bridge posts to. The application
// names them in its AppContext; the global and the handler must be JavaScript identifiers.
struct PageNames {
    std::string scheme = "app";
    std::string page_global = "__APP__";
    std::string message_handler = "app";

    // <scheme>://localhost, the origin of every embedded page.
    std::string origin() const { return scheme + "://localhost"; }
};

class BackendHost {
public:
    virtual ~BackendHost() = default;
    // A page called a command; the call's resolver carries the reply back to the page.
    virtual void page_invoke(Invoke call) = 0;
    // A window event; the host's handler may prevent a close.
    virtual void window_event(const std::string& label, WindowEvent& event) = 0;
    virtual void window_destroyed(const std::string& label) = 0;
    virtual void shortcut_event(const Shortcut& shortcut, ShortcutState state) = 0;
    virtual void tray_menu_event(const std::string& tray_id, const std::string& item_id) = 0;
    virtual void tray_icon_event(const std::string& tray_id, const TrayEvent& event) = 0;
    virtual std::optional<Asset> asset(const std::string& path) = 0;
    // What the scheme sends for a request path: the asset with its headers (the core adds the
    // content security policy to pages). By default the asset with its type, or 404.
    virtual AssetResponse serve_asset(const std::string& path);
    // Who the application is, for what the desktop keeps or shows under its name: the
    // identifier names files and bus objects, the name is what the user reads. Empty when the
    // host does not say.
    virtual std::string app_identifier() const { return {}; }
    virtual std::string app_name() const { return {}; }
    // The names of the embedded pages' scheme and of the bridge; the framework's own when the
    // host does not say.
    virtual PageNames page_names() const { return {}; }
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;
    virtual void attach(BackendHost* host) = 0;

    // Runs the main-thread event loop; `on_start` runs on it first. Returns the exit code.
    virtual int run_loop(std::function<void()> on_start) = 0;
    virtual void quit(int exit_code) = 0;
    virtual void post(std::function<void()> job) = 0;
    virtual bool on_main_thread() const = 0;

    virtual Result<std::shared_ptr<WindowBackend>> create_window(const WindowOptions& options) = 0;
    // Delivers an event to every listener of every page; `payload_json` is serialised JSON.
    virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    virtual ShortcutBackend& shortcuts() = 0;
    virtual TrayBackend& tray() = 0;
    virtual NotificationBackend& notifications() = 0;
    virtual AutostartBackend& autostart() = 0;
    virtual DialogBackend& dialogs() = 0;
    virtual UrlLauncher& url_launcher() = 0;
    // The system clipboard and key injection; a backend without them fails every call.
    virtual Clipboard& clipboard() { return unsupported_clipboard(); }
    virtual KeySimulator& key_simulator() { return unsupported_key_simulator(); }

    // The named stores kept under `directory`: by default the files themselves.
    virtual std::unique_ptr<StoreManager> make_stores(std::filesystem::path directory) {
        return std::make_unique<StoreManager>(std::move(directory));
    }
    // A plug-in of this name is about to be initialised. Only a backend that keeps a record of
    // what the application does (the headless one) has a use for it.
    virtual void plugin_initialising(const std::string& name) { (void)name; }
    // Ends the program for a restart when this backend restarts it in its own way, and answers
    // true; by default (false) the core runs the program anew in this process's place. The
    // headless backend stands for a whole desktop in a test process: it only ends its loop.
    virtual bool restart_in_place() { return false; }
};

}  // namespace fw
