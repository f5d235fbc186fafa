#pragma once
// The application: builder (plug-ins, set-up, dispatcher, window-event hook), the handle
// every part of the program holds, managed state, windows, events and the main loop.
#include <any>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/backend.hpp"
#include "framework/page_policy.hpp"
#include "framework/paths.hpp"
#include "framework/runtime.hpp"
#include "framework/store.hpp"

namespace fw {

class AppHandle;

struct AppContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    // Declared windows: created (as their options say) when the application is built.
    std::vector<WindowOptions> windows;
    AssetResolver assets;
    // The scheme of the embedded pages and the bridge's names, as the pages know them.
    PageNames pages;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual Status init(AppHandle& app) = 0;
};

using SetupHook = std::function<Status(AppHandle& app)>;
using WindowEventHook = std::function<void(const Window& window, WindowEvent& event)>;

// The global-shortcut plug-in's table: one handler for every registered combination.
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual Result<Shortcut> parse(std::string_view text) const = 0;
    virtual Status register_shortcut(const Shortcut& shortcut) = 0;
    virtual Status unregister(const Shortcut& shortcut) = 0;
    virtual bool is_registered(const Shortcut& shortcut) const = 0;
    virtual void unregister_all() = 0;
    virtual void set_handler(ShortcutHandler handler) = 0;
};

class AppCore;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Managed state: one value per type, registered once.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return manage_any(std::type_index(typeid(T)), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        auto any = find_state(std::type_index(typeid(T)));
        return any ? std::static_pointer_cast<T>(any) : nullptr;
    }
    // The framework's error names the type when the state was never managed.
    template <class T>
    Result<std::shared_ptr<T>> state() const {
        if (auto found = try_state<T>()) return found;
        return err(missing_state_text(typeid(T).name()));
    }

    std::optional<Window> get_window(const std::string& label) const;
    std::vector<Window> windows() const;
    Result<Window> create_window(WindowOptions options) const;

    // Application-wide emit: every listener of every page.
    Status emit(const std::string& event, const Json& payload) const;

    void post(std::function<void()> job) const;
    bool on_main_thread() const;
    // Runs on the main thread and waits for the result (runs directly when already there).
    template <class F>
    auto run_on_main(F&& f) const -> decltype(f()) {
        if (on_main_thread()) return f();
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        post([task = std::move(task)] { (*task)(); });
        this_task::Waiting waiting;
        return future.get();
    }

    Runtime& runtime() const;
    TaskHandle spawn(std::string name, std::function<void()> body) const;

    GlobalShortcuts& global_shortcuts() const;
    TrayBackend& tray() const;
    NotificationBackend& notifications() const;
    AutostartBackend& autostart() const;
    DialogBackend& dialogs() const;
    Clipboard& clipboard() const;
    KeySimulator& key_simulator() const;
    // Opens http, https, mailto and tel addresses with the desktop's handler.
    Status open_url(const std::string& url) const;
    std::vector<Monitor> monitors() const;
    std::optional<Monitor> primary_monitor() const;

    StoreManager& stores() const;
    const Paths& paths() const;
    const AppContext& context() const;

    // Ends the event loop; the process then ends with this exit code.
    void exit(int exit_code) const;
    // Executes the program file resolved at start with this process's arguments (so an
    // installed update is what runs next); this process ends. A backend that restarts in its
    // own way (Backend::restart_in_place) does that instead.
    void restart() const;
    // The program file, resolved when the application was built (symbolic links followed).
    const std::filesystem::path& executable_path() const;

    bool valid() const { return static_cast<bool>(core_); }
    const std::shared_ptr<AppCore>& core() const { return core_; }

    static std::string missing_state_text(const std::string& type_name);

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> find_state(std::type_index type) const;
    std::shared_ptr<AppCore> core_;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    // Runs the event loop on the calling (main) thread; the set-up hook runs first on it.
    // Returns the exit code asked for with AppHandle::exit.
    int run();
    AppHandle handle() const { return AppHandle(core_); }

private:
    std::shared_ptr<AppCore> core_;
};

class AppBuilder {
public:
    explicit AppBuilder(std::unique_ptr<Backend> backend);
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;

    // Plug-ins are initialised in registration order when the application is built.
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(CommandDispatcher dispatcher);
    AppBuilder& access_check(AccessCheck check);
    AppBuilder& on_window_event(WindowEventHook hook);
    // The policy sent with every page of the framework's scheme, with fresh nonces each time.
    AppBuilder& content_security_policy(ContentSecurityPolicy policy);
    // Defaults to the system clock; tests give a VirtualClock.
    AppBuilder& clock(std::shared_ptr<Clock> clock);
    // Overrides the data folder of the stores (tests); defaults to Paths::app_data_dir.
    AppBuilder& store_directory(std::filesystem::path directory);
    // Overrides the program file that updates replace and restarts run (tests); defaults to
    // this process's executable, resolved when the application is built.
    AppBuilder& executable_path(std::filesystem::path path);

    Result<App> build(AppContext context);

private:
    struct Pending;
    std::unique_ptr<Pending> pending_;
};

}  // namespace fw
