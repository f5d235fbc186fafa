#pragma once
// The in-memory backend: windows, pages, tray, shortcuts, notifications and dialogs kept in
// memory, every operation written to the operation log and each one able to fail on demand.
// The application's own steps go into the same log: "plugin.init <name>", "app.exit <code>",
// "app.restart".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/headless/diagnostics.hpp"

namespace fw::headless {

struct ReceivedEvent {
    std::string event;
    Json payload;
};

// What a page in a headless window sees: the events delivered to it, and its command calls.
class HeadlessPage {
public:
    HeadlessPage(std::string window_label, std::string url, BackendHost* host);

    const std::string& window_label() const { return window_label_; }
    std::string url() const;
    // The origin that calls from this page carry (<scheme>://localhost for embedded pages).
    std::string origin() const;

    // Calls a command as the page would; the future resolves with the reply.
    std::future<Result<Json>> invoke(const std::string& command, Json args = Json::object());
    // Every event delivered to this page since it loaded (or since clear_events).
    std::vector<ReceivedEvent> events() const;
    std::vector<ReceivedEvent> events_named(const std::string& event) const;
    void clear_events();
    // Waits (real time) until an event of that name has arrived; false on time-out.
    bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    void deliver(const std::string& event, const Json& payload);
    void set_url(std::string url);

private:
    std::string window_label_;
    BackendHost* host_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::string url_;
    std::vector<ReceivedEvent> events_;
};

struct WindowRecord {
    WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool always_on_top = false;
    bool closed = false;
    PhysicalPosition position;
    std::vector<std::string> evaluated_scripts;
};

struct TrayRecord {
    std::string id;
    std::string tooltip;
    RgbaImage icon;
    Menu menu;
    bool icon_as_template = false;
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    // ---- Backend
    std::string name() const override { return "headless"; }
    void attach(BackendHost* host) override;
    int run_loop(std::function<void()> on_start) override;
    void quit(int exit_code) override;
    void post(std::function<void()> job) override;
    bool on_main_thread() const override;
    Result<std::shared_ptr<WindowBackend>> create_window(const WindowOptions& options) override;
    void deliver_event(const std::string& event, const std::string& payload_json) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    ShortcutBackend& shortcuts() override;
    TrayBackend& tray() override;
    NotificationBackend& notifications() override;
    AutostartBackend& autostart() override;
    DialogBackend& dialogs() override;
    UrlLauncher& url_launcher() override;
    Clipboard& clipboard() override;
    KeySimulator& key_simulator() override;
    // The stores' files, with "store.open" and "store.save" able to fail.
    std::unique_ptr<StoreManager> make_stores(std::filesystem::path directory) override;
    void plugin_initialising(const std::string& name) override;
    // Ends the loop (exit code 0) unless exec_on_restart asked for the real thing.
    bool restart_in_place() override;

    // ---- test controls (thread-safe)
    OperationLog& oplog() { return oplog_; }
    FaultInjector& faults() { return faults_; }
    // A restart runs the program anew, as on a desktop: for a test host that is a program of
    // its own.
    void exec_on_restart(bool exec) { exec_on_restart_ = exec; }

    // The page loaded in a window, or null.
    std::shared_ptr<HeadlessPage> page(const std::string& label) const;
    std::optional<WindowRecord> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    // The user asks to close the window: the window-event hook may prevent it.
    void request_close(const std::string& label);
    // Navigates the page; the window's navigation handler decides. Returns whether it loaded.
    bool navigate(const std::string& label, const std::string& url);

    void press(const Shortcut& shortcut);
    void release(const Shortcut& shortcut);
    std::vector<Shortcut> grabbed_shortcuts() const;
    // Another program holds this combination: grabbing it fails.
    void occupy_shortcut(const Shortcut& shortcut);

    std::optional<TrayRecord> tray_icon(const std::string& id) const;
    void click_tray_item(const std::string& tray_id, const std::string& item_id);
    void tray_icon_event(const std::string& tray_id, const TrayEvent& event);

    struct Notification {
        std::string title;
        std::string body;
    };
    std::vector<Notification> notifications_shown() const;
    bool autostart_enabled() const;
    void set_autostart_enabled(bool enabled);
    // Answers to the next yes/no questions, in order (default: yes).
    void queue_dialog_answer(bool yes);
    // The questions asked so far, as they were worded.
    std::vector<Question> questions_asked() const;
    std::vector<std::string> opened_urls() const;
    // The in-memory clipboard's text; none until something was put there.
    std::optional<std::string> clipboard_text() const;
    // Runs for every key event once it was sent: a stand-in for the focused application.
    void on_key_event(std::function<void(const KeyEvent&)> hook);

    void set_monitors(std::vector<Monitor> monitors);

    // Runs on the main thread and waits; fine from any test thread while the loop runs.
    void run_on_main(std::function<void()> job);
    // Window queries from other threads then wait for the main thread to answer them, as on a
    // real desktop (off by default: answered on the calling thread).
    void answer_window_queries_on_main(bool on_main);
    bool window_queries_on_main() const;
    // Jobs posted to the main thread that have not started yet.
    std::size_t queued_main_jobs() const;
    // Waits (real time) until the main queue is empty and idle.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool running() const;

private:
    class Window;
    class Shortcuts;
    class Tray;
    class Desktop;
    class Input;
    friend class Window;
    static std::shared_ptr<Input> make_input(HeadlessBackend* owner);
    // Ends the loop without a record in the log.
    void end_loop(int exit_code);

    BackendHost* host_ = nullptr;
    OperationLog oplog_;
    FaultInjector faults_;

    mutable std::mutex mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool quitting_ = false;
    std::atomic<bool> queries_on_main_{false};
    std::atomic<bool> exec_on_restart_{false};
    bool running_ = false;
    int exit_code_ = 0;
    std::thread::id main_thread_;

    std::map<std::string, std::shared_ptr<Window>> windows_;
    std::vector<Monitor> monitors_;

    std::unique_ptr<Shortcuts> shortcuts_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<Desktop> desktop_;
    std::shared_ptr<Input> input_ = make_input(this);
};

// Runs a built App's loop on a thread of its own, so a test can drive it; stops it at the end.
class HeadlessRunner {
public:
    // Returns once the loop runs and the set-up has finished (or the loop has already ended).
    explicit HeadlessRunner(App app, HeadlessBackend* backend);
    ~HeadlessRunner();
    AppHandle handle() const { return app_.handle(); }
    HeadlessBackend& backend() { return *backend_; }
    // Stops the loop (exit code 0) unless it already ended; returns the loop's exit code.
    int stop();
    std::optional<int> exit_code() const;
    // Waits until the loop has ended by itself (an exit request); false on time-out.
    bool wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    App app_;
    HeadlessBackend* backend_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<int> exit_code_;
};

}  // namespace fw::headless
