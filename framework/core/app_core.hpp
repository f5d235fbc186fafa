#pragma once
// The application core behind every AppHandle: it owns the backend, the runtime, the stores,
// the managed state, the window registry and the plug-ins, and it is the host through which
// the backend reports page calls and desktop events.
//
// Threads: the backend's event loop thread is the main thread. Page calls, shortcut and tray
// events are moved to it (posted) when the backend reports them from elsewhere. Before the loop
// starts and after it has ended, the calling thread counts as the main thread: no loop would
// run posted work, so it runs in place.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/page_policy.hpp"
#include "framework/paths.hpp"
#include "framework/runtime.hpp"
#include "framework/store.hpp"
#include "page_call_share.hpp"
#include "shortcut_table.hpp"
#include "tray_handlers.hpp"

namespace fw {

// The framework's and the plug-ins' own page commands, keyed "plugin:<name>|<command>".
using CoreCommand = std::function<void(AppHandle& app, Invoke& call)>;

// Only alphanumerics, '-', '/', ':' and '_', and not empty.
Status validate_event_name(const std::string& event);

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
public:
    struct Options {
        std::unique_ptr<Backend> backend;
        AppContext context;
        std::shared_ptr<Clock> clock;
        std::filesystem::path store_directory;  // empty: Paths::app_data_dir
        std::filesystem::path executable;       // empty: this process's own
        SetupHook setup;
        CommandDispatcher dispatcher;
        AccessCheck access_check;
        WindowEventHook window_event_hook;
        ContentSecurityPolicy content_security_policy;
    };
    // Resolves the store folder and attaches the backend; fails when no folder can be found.
    static Result<std::shared_ptr<AppCore>> create(Options options);

    struct Passkey {
        explicit Passkey() = default;
    };
    AppCore(Passkey, Options options, std::filesystem::path store_directory);
    ~AppCore() override;
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    // ---- BackendHost
    void page_invoke(Invoke call) override;
    void window_event(const std::string& label, WindowEvent& event) override;
    void window_destroyed(const std::string& label) override;
    void shortcut_event(const Shortcut& shortcut, ShortcutState state) override;
    void tray_menu_event(const std::string& tray_id, const std::string& item_id) override;
    void tray_icon_event(const std::string& tray_id, const TrayEvent& event) override;
    std::optional<Asset> asset(const std::string& path) override;
    AssetResponse serve_asset(const std::string& path) override;
    std::string app_identifier() const override { return context_.identifier; }
    std::string app_name() const override { return context_.product_name; }
    PageNames page_names() const override { return context_.pages; }

    // ---- what the handle offers
    Backend& backend() { return *backend_; }
    Runtime& runtime() { return *runtime_; }
    StoreManager& stores() { return *stores_; }
    const Paths& paths() const { return paths_; }
    const AppContext& context() const { return context_; }
    const std::filesystem::path& executable_path() const { return executable_; }
    GlobalShortcuts& global_shortcuts() { return shortcuts_; }
    TrayBackend& tray() { return tray_; }

    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find_state(std::type_index type) const;

    std::optional<Window> get_window(const std::string& label);
    std::vector<Window> windows();
    Result<Window> create_window(WindowOptions options);

    Status emit(const std::string& event, const Json& payload);

    void post(std::function<void()> job);
    bool on_main_thread() const;
    TaskHandle spawn(std::string name, std::function<void()> body);

    void exit(int exit_code);
    void restart();

    // ---- for the builder and the plug-ins
    // Runs one plug-in's init (told to the backend first) and keeps the plug-in alive.
    Status init_plugin(std::unique_ptr<Plugin> plugin);
    void register_command(const std::string& key, CoreCommand handler);
    // Runs on the main thread once the set-up hook has succeeded (plug-ins that wait for a
    // start to have finished its set-up).
    void after_setup(std::function<void()> job);
    // Runs on the main thread when the program ends the way it was asked to: its loop ended
    // with exit code 0 (a quit, a handled termination signal) or it restarts. Not after a
    // failed set-up, an error exit or a crash.
    void at_clean_end(std::function<void()> job);
    // Runs the loop; the set-up hook runs first on it. Returns the exit code.
    int run();

private:
    AppHandle handle();
    // Runs the job on the main thread: now when already there, otherwise posted.
    void on_main(std::function<void()> job);
    void dispatch(Invoke& call);
    // Answers a call that has its place in its window's share.
    void answer(Invoke& call);
    // A place of the window's share came free (on any thread).
    void place_freed(const std::string& window_label);
    // The window's waiting calls that fit its share now are answered.
    void answer_waiting(const std::string& window_label);
    void on_loop_start();
    // The desktop asked the process to end: the application's handler, else exit code 0.
    void termination_requested();
    void shut_down();
    void run_clean_end_jobs();

    // Destroyed last: everything below may talk to the backend.
    std::unique_ptr<Backend> backend_;

    AppContext context_;
    Paths paths_;
    // Resolved at start: after an update has replaced the file, /proc/self/exe names the old,
    // unlinked one, and a restart through it would bring the old version back.
    std::filesystem::path executable_;
    std::vector<std::string> launch_args_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<StoreManager> stores_;
    ShortcutTable shortcuts_;
    TrayHandlers tray_;

    SetupHook setup_;
    std::vector<std::function<void()>> after_setup_;
    std::vector<std::function<void()>> at_clean_end_;
    CommandDispatcher dispatcher_;
    AccessCheck access_check_;
    WindowEventHook window_event_hook_;
    ContentSecurityPolicy content_security_policy_;
    std::shared_ptr<detail::PageCallShare> call_share_;

    std::atomic<bool> loop_started_{false};
    std::atomic<bool> loop_ended_{false};
    // The desktop's request is carried out once, however many signals or paths bring it.
    bool termination_taken_ = false;
    std::atomic<int> exit_code_{0};

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::map<std::string, std::shared_ptr<WindowBackend>> windows_;
    std::map<std::string, CoreCommand> commands_;
    std::vector<TaskHandle> tasks_;
    // Destroyed first (see the destructor): plug-ins may hold threads that post to the core.
    std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace fw
