// The in-memory backend's main loop, window table, event fan-out and test controls.
#include "framework/headless/headless_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "framework/headless/headless_stores.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"
#include "headless_parts.hpp"

namespace fw::headless {

namespace {

// Creation order across the process: the order in which events reach the windows' pages.
std::atomic<std::uint64_t> next_window_sequence{1};

Monitor default_monitor() { return Monitor{"HEADLESS-1", PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}, 1.0}; }

std::int32_t to_physical(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

// What the desktop would be told about a window beyond its size and place: one entry naming
// every option that differs from the default, in a fixed order; none when all are default.
std::optional<std::string> style_entry(const WindowOptions& options) {
    const std::pair<bool, const char*> flags[] = {
        {options.always_on_top, "above"},      {options.visible_on_all_workspaces, "sticky"},
        {!options.focusable, "no-activate"},   {options.skip_taskbar, "skip-taskbar"},
        {!options.decorations, "undecorated"}, {options.transparent, "transparent"},
        {!options.shadow, "no-shadow"},        {!options.resizable, "fixed-size"},
        {!options.minimizable, "no-minimize"}, {!options.maximizable, "no-maximize"},
        {!options.closable, "no-close"},       {options.content_protected, "content-protected"},
    };
    std::string entry;
    for (const auto& [set, name] : flags) {
        if (set) entry += std::string(" ") + name;
    }
    if (entry.empty()) return std::nullopt;
    return "window.style " + options.label + entry;
}

}  // namespace

HeadlessBackend::HeadlessBackend()
    : main_thread_(std::this_thread::get_id()), monitors_{default_monitor()},
      shortcuts_(std::make_unique<Shortcuts>(this)), tray_(std::make_unique<Tray>(this)),
      desktop_(std::make_unique<Desktop>(this)) {}

HeadlessBackend::~HeadlessBackend() {
    std::map<std::string, std::shared_ptr<Window>> windows;
    std::deque<std::function<void()>> queue;
    {
        std::lock_guard lock(mutex_);
        // References that outlive the backend must not reach back into it.
        for (auto& [label, window] : windows_) window->mark_closed_locked();
        windows.swap(windows_);
        queue.swap(queue_);
    }
}

void HeadlessBackend::attach(BackendHost* host) { host_ = host; }

// ---- main loop

int HeadlessBackend::run_loop(std::function<void()> on_start) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        main_thread_ = std::this_thread::get_id();
        running_ = true;
        // An exit asked for before the loop began ends it before it starts.
        start = !quitting_ && static_cast<bool>(on_start);
        busy_ = start;
    }
    auto run_job = [](std::function<void()>& job) { (void)catch_panic([&] { job(); }, "main"); };
    if (start) {
        run_job(on_start);
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    queue_changed_.notify_all();

    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            queue_changed_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
            if (quitting_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        run_job(job);
        job = nullptr;  // its captures go now, still on the main thread
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        queue_changed_.notify_all();
    }

    // Work still queued when the loop ends never runs (as with a desktop main loop); it is
    // dropped so that whoever waits on it is released rather than left hanging.
    std::deque<std::function<void()>> dropped;
    int code = 0;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        running_ = false;
        code = exit_code_;
    }
    dropped.clear();
    queue_changed_.notify_all();
    return code;
}

void HeadlessBackend::quit(int exit_code) {
    oplog_.record("app.exit " + std::to_string(exit_code));
    end_loop(exit_code);
}

void HeadlessBackend::end_loop(int exit_code) {
    {
        std::lock_guard lock(mutex_);
        // The first exit request decides the exit code.
        if (!quitting_) {
            quitting_ = true;
            exit_code_ = exit_code;
        }
    }
    queue_changed_.notify_all();
}

bool HeadlessBackend::restart_in_place() {
    oplog_.record("app.restart");
    if (exec_on_restart_) return false;
    end_loop(0);
    return true;
}

void HeadlessBackend::plugin_initialising(const std::string& name) { oplog_.record("plugin.init " + name); }

std::unique_ptr<StoreManager> HeadlessBackend::make_stores(std::filesystem::path directory) {
    return std::make_unique<HeadlessStores>(std::move(directory), faults_);
}

void HeadlessBackend::post(std::function<void()> job) {
    if (!job) return;
    {
        std::lock_guard lock(mutex_);
        if (!quitting_) {
            queue_.push_back(std::move(job));
            job = nullptr;
        }
    }
    // A job posted after the exit request is dropped here, outside the lock.
    job = nullptr;
    queue_changed_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

void HeadlessBackend::run_on_main(std::function<void()> job) {
    if (on_main_thread()) {
        job();
        return;
    }
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    auto done = task->get_future();
    // The posted job must be the task's only owner: a dropped job then breaks the promise.
    post([task = std::move(task)] { (*task)(); });
    try {
        this_task::Waiting waiting;
        done.get();
    } catch (const std::future_error& error) {
        // The loop ended before the job ran.
        if (error.code() != std::future_errc::broken_promise) throw;
    }
}

bool HeadlessBackend::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The main thread cannot wait for itself.
    if (running_ && std::this_thread::get_id() == main_thread_) return false;
    return queue_changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

void HeadlessBackend::answer_window_queries_on_main(bool on_main) { queries_on_main_ = on_main; }
bool HeadlessBackend::window_queries_on_main() const { return queries_on_main_; }

std::size_t HeadlessBackend::queued_main_jobs() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool HeadlessBackend::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// ---- windows

Result<std::shared_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowOptions& options) {
    if (options.label.empty()) return err("a window label must not be empty");
    if (auto injected = faults_.take("window.create", options.label)) return err(*injected);
    const auto duplicate = [&] { return err("a webview with label `" + options.label + "` already exists"); };
    {
        std::lock_guard lock(mutex_);
        if (windows_.count(options.label)) return duplicate();
    }

    // The navigation handler also decides the first load; refused, the page stays blank.
    std::string url = initial_page_url(options.url, (host_ ? host_->page_names() : PageNames{}).origin());
    if (options.on_navigation && !options.on_navigation(url)) url = "about:blank";
    auto page = std::make_shared<HeadlessPage>(options.label, url, host_);

    std::lock_guard lock(mutex_);
    if (windows_.count(options.label)) return duplicate();
    const Monitor screen = monitors_.empty() ? default_monitor() : monitors_.front();
    PhysicalPosition position = screen.position;
    if (options.position) {
        position = {to_physical(options.position->x, screen.scale_factor),
                    to_physical(options.position->y, screen.scale_factor)};
    } else if (options.center) {
        position = {
            screen.position.x +
                (static_cast<std::int32_t>(screen.size.width) - to_physical(options.width, screen.scale_factor)) / 2,
            screen.position.y +
                (static_cast<std::int32_t>(screen.size.height) - to_physical(options.height, screen.scale_factor)) / 2};
    }
    auto window = std::make_shared<Window>(this, options, std::move(page), position, next_window_sequence++);
    if (window->record().focused) {
        for (auto& [label, other] : windows_) other->unfocus_locked();
    }
    windows_.emplace(options.label, window);
    oplog_.record("window.create " + options.label);
    if (auto style = style_entry(options)) oplog_.record(*style);
    return std::shared_ptr<WindowBackend>(std::move(window));
}

void HeadlessBackend::deliver_event(const std::string& event, const std::string& payload_json) {
    if (faults_.take("event", event)) return;  // lost on the way
    const Json payload = Json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return;  // a page could not read it either

    std::vector<std::shared_ptr<Window>> open;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, window] : windows_) open.push_back(window);
        oplog_.record("event " + event);
    }
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a->sequence() < b->sequence(); });
    for (const auto& window : open) window->page()->deliver(event, payload);
}

std::vector<Monitor> HeadlessBackend::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

std::shared_ptr<HeadlessPage> HeadlessBackend::page(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->page();
}

std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second->record();
}

std::vector<std::string> HeadlessBackend::window_labels() const {
    std::vector<std::pair<std::uint64_t, std::string>> ordered;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, window] : windows_) ordered.emplace_back(window->sequence(), label);
    }
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> labels;
    for (auto& [sequence, label] : ordered) labels.push_back(std::move(label));
    return labels;
}

void HeadlessBackend::request_close(const std::string& label) {
    run_on_main([this, label] {
        std::shared_ptr<Window> window;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) return;
            window = it->second;
        }
        WindowEvent event(WindowEventKind::CloseRequested);
        if (host_) host_->window_event(label, event);
        if (!event.close_prevented()) (void)window->close();
    });
}

bool HeadlessBackend::navigate(const std::string& label, const std::string& url) {
    // A web view asks its navigation handler on the main thread.
    bool loaded = false;
    run_on_main([&] {
        std::shared_ptr<Window> window;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) return;
            window = it->second;
        }
        const NavigationHandler& handler = window->navigation_handler();
        if (handler && !handler(url)) return;
        std::lock_guard lock(mutex_);
        if (window->is_closed()) return;
        window->page()->set_url(url);
        oplog_.record("window.navigate " + label + " " + url);
        loaded = true;
    });
    return loaded;
}

// ---- shortcuts

ShortcutBackend& HeadlessBackend::shortcuts() { return *shortcuts_; }

void HeadlessBackend::press(const Shortcut& shortcut) {
    run_on_main([this, shortcut] {
        if (shortcuts_->is_grabbed(shortcut) && host_) host_->shortcut_event(shortcut, ShortcutState::Pressed);
    });
}

void HeadlessBackend::release(const Shortcut& shortcut) {
    run_on_main([this, shortcut] {
        if (shortcuts_->is_grabbed(shortcut) && host_) host_->shortcut_event(shortcut, ShortcutState::Released);
    });
}

std::vector<Shortcut> HeadlessBackend::grabbed_shortcuts() const { return shortcuts_->grabbed(); }

void HeadlessBackend::occupy_shortcut(const Shortcut& shortcut) { shortcuts_->occupy(shortcut); }

// ---- tray

TrayBackend& HeadlessBackend::tray() { return *tray_; }

std::optional<TrayRecord> HeadlessBackend::tray_icon(const std::string& id) const { return tray_->record(id); }

void HeadlessBackend::click_tray_item(const std::string& tray_id, const std::string& item_id) {
    run_on_main([this, tray_id, item_id] {
        if (tray_->click(tray_id, item_id) && host_) host_->tray_menu_event(tray_id, item_id);
    });
}

void HeadlessBackend::tray_icon_event(const std::string& tray_id, const TrayEvent& event) {
    run_on_main([this, tray_id, event] {
        if (tray_->exists(tray_id) && host_) host_->tray_icon_event(tray_id, event);
    });
}

// ---- desktop services

NotificationBackend& HeadlessBackend::notifications() { return *desktop_; }
AutostartBackend& HeadlessBackend::autostart() { return *desktop_; }
DialogBackend& HeadlessBackend::dialogs() { return *desktop_; }
UrlLauncher& HeadlessBackend::url_launcher() { return *desktop_; }

std::vector<HeadlessBackend::Notification> HeadlessBackend::notifications_shown() const {
    return desktop_->notifications();
}
bool HeadlessBackend::autostart_enabled() const { return desktop_->autostart(); }
void HeadlessBackend::set_autostart_enabled(bool enabled) { desktop_->set_autostart(enabled); }
void HeadlessBackend::queue_dialog_answer(bool yes) { desktop_->queue_answer(yes); }
std::vector<Question> HeadlessBackend::questions_asked() const { return desktop_->questions(); }
std::vector<std::string> HeadlessBackend::opened_urls() const { return desktop_->urls(); }

}  // namespace fw::headless
