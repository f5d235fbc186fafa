#include "framework/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "app_scheme.hpp"
#include "command_bridge.hpp"
#include "desktop_notifications.hpp"
#include "desktop_services.hpp"
#include "framework/log.hpp"
#include "framework/startup_timeline.hpp"
#include "framework/termination.hpp"
#include "host_link.hpp"
#include "main_thread.hpp"
#include "monitors.hpp"
#include "tray_indicator.hpp"
#include "web_window.hpp"
#include "x11_clipboard.hpp"
#include "x11_global_shortcuts.hpp"
#include "x11_key_simulator.hpp"
#include "xdg_autostart.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kLogTarget = "framework::gtk";
constexpr const char* kNoDisplay = "no display available";
// How often the held pages look whether the first tray icon has reached its host.
constexpr guint kTrayLookMs = 5;
constexpr const char* kPagesKeepEndingTitle = "Windows could not be shown";
constexpr const char* kPagesKeepEndingBody =
    "A page of this program stopped working several times in a row. It is loaded again in a while.";

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(GtkBackendOptions options)
        : options_(std::move(options)), display_(display_available()), main_(std::make_shared<MainThread>()),
          shortcuts_(host_), tray_(main_, host_, display_), notifications_(main_, host_), autostart_(host_),
          dialogs_(main_, display_) {
        // The pages of the windows made before the loop ran (and during its first job) start
        // once the loop is idle, and after the first tray icon has reached the tray host: a
        // starting web view keeps the loop busy, and the icon's registration needs the loop.
        if (display_) {
            before_first_idle_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_first_idle, this, nullptr);
            tray_.on_first_icon([this] { hold_for_tray(); });
        } else {
            content_held_ = false;
        }
    }

    ~GtkBackend() override {
        main_->close();
        tray_.on_first_icon({});
        if (before_first_idle_) g_source_remove(before_first_idle_);
        if (tray_look_) g_source_remove(tray_look_);
        if (starting_pages_) g_source_remove(starting_pages_);
        // Windows go without telling the host, which is being torn down with us.
        auto windows = std::move(windows_);
        windows_.clear();
        if (main_->is_current())
            for (auto& [label, window] : windows) window->destroy_detached();
        // Web views still open keep their own references; off the main thread it is left.
        if (own_context_ && main_->is_current()) g_object_unref(own_context_);
    }

    std::string name() const override { return "gtk"; }
    void attach(BackendHost* host) override { host_.attach(host); }

    int run_loop(std::function<void()> on_start) override {
        main_->adopt_current();
        main_->open();
        quitting_ = false;
        exit_code_ = 0;
        loop_ = g_main_loop_new(nullptr, FALSE);
        main_->post_first([start = std::move(on_start)] {
            if (start) start();
        });
        // SIGTERM and SIGINT reach the application through its signal watcher
        // (fw::note_termination_signals), which posts them to this loop.
        g_main_loop_run(loop_);
        // Work posted from now on could never run: its waiters get an error instead.
        main_->close();
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        return exit_code_;
    }

    void quit(int exit_code) override {
        main_->post([this, exit_code] {
            if (quitting_ || !loop_) return;
            quitting_ = true;
            shutting_down_ = true;
            exit_code_ = exit_code;
            g_main_loop_quit(loop_);
        });
    }

    void post(std::function<void()> job) override { main_->post(std::move(job)); }
    bool on_main_thread() const override { return main_->is_current(); }

    Result<std::shared_ptr<WindowBackend>> create_window(const WindowOptions& options) override {
        if (!display_) return err(kNoDisplay);
        return main_->call([this, &options]() -> Result<std::shared_ptr<WindowBackend>> {
            if (auto found = windows_.find(options.label); found != windows_.end() && !found->second->is_closed())
                return err("a window with label `" + options.label + "` already exists");
            auto window = WebWindow::open(
                options, host_.get(), main_, &url_launcher_, [this](const std::string& label) { gone(label); },
                page_recovery());
            windows_[options.label] = window;
            if (content_held_ || starting_pages_)
                held_.push_back(window);
            else
                attach(*window);
            return std::shared_ptr<WindowBackend>(window);
        });
    }

    void deliver_event(const std::string& event, const std::string& payload_json) override {
        Json payload = Json::parse(payload_json, nullptr, false);
        if (payload.is_discarded()) {
            log::warn(kLogTarget, "event {} not delivered: its payload is not JSON", event);
            return;
        }
        // Made once and shared by every window's inbox.
        main_->post([this, text = std::make_shared<const std::string>(bridge::event_text(event, payload))] {
            for (auto& [label, window] : windows_) window->dispatch_event(text);
        });
    }

    std::vector<Monitor> monitors() override {
        if (!display_) return {};
        return main_->call([]() -> Result<std::vector<Monitor>> { return all_monitors(); })
            .value_or(std::vector<Monitor>{});
    }

    std::optional<Monitor> primary_monitor() override {
        if (!display_) return std::nullopt;
        return main_->call([]() -> Result<std::optional<Monitor>> { return gtk::primary_monitor(); })
            .value_or(std::nullopt);
    }

    ShortcutBackend& shortcuts() override { return shortcuts_; }
    TrayBackend& tray() override { return tray_; }
    NotificationBackend& notifications() override { return notifications_; }
    AutostartBackend& autostart() override { return autostart_; }
    DialogBackend& dialogs() override { return dialogs_; }
    UrlLauncher& url_launcher() override { return url_launcher_; }
    Clipboard& clipboard() override { return clipboard_; }
    KeySimulator& key_simulator() override { return key_simulator_; }

private:
    static gboolean on_first_idle(gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        backend->before_first_idle_ = 0;
        backend->release_content();
        return G_SOURCE_REMOVE;
    }
    static gboolean on_tray_look(gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        const bool waited_enough =
            std::chrono::steady_clock::now() - backend->tray_since_ >= backend->options_.tray_first_wait;
        const bool registered = backend->tray_.any_icon_registered();
        if (!waited_enough && !registered) return G_SOURCE_CONTINUE;
        startup::mark(registered ? "tray icon registered" : "tray icon not registered yet");
        backend->tray_look_ = 0;
        backend->tray_pending_ = false;
        backend->release_content();
        return G_SOURCE_REMOVE;
    }

    // Main thread only, like the one below.
    void hold_for_tray() {
        if (!content_held_ || tray_pending_) return;
        tray_pending_ = true;
        tray_since_ = std::chrono::steady_clock::now();
        tray_look_ = g_timeout_add(kTrayLookMs, on_tray_look, this);
    }
    // The held windows get their pages in the order they were made, one each time the loop is
    // idle: a web view takes the loop for tens of milliseconds, and in between the loop answers
    // the tray host's questions about the new icon and delivers the hotkeys.
    void release_content() {
        if (!content_held_ || before_first_idle_ || tray_pending_) return;
        content_held_ = false;
        starting_pages_ = g_idle_add_full(G_PRIORITY_LOW, on_start_next_page, this, nullptr);
    }
    static gboolean on_start_next_page(gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        if (backend->start_next_page()) return G_SOURCE_CONTINUE;
        backend->starting_pages_ = 0;
        return G_SOURCE_REMOVE;
    }
    // Starts the next held page; false once none is left.
    bool start_next_page() {
        while (!held_.empty()) {
            auto window = held_.front().lock();
            held_.erase(held_.begin());
            if (!window) continue;
            attach(*window);
            if (!held_.empty()) return true;
        }
        startup::mark("pages started");
        if (const std::string timeline = startup::take_timeline(); !timeline.empty())
            log::info(kLogTarget, "start-up: {}", timeline);
        return false;
    }

    // Main thread only: created with the first window.
    WebKitWebContext* web_context() {
        const std::string scheme = page_names().scheme;
        if (options_.website_data_dir.empty() || options_.website_cache_dir.empty()) return shared_web_context(scheme);
        if (!own_context_)
            own_context_ = new_web_context(scheme, options_.website_data_dir, options_.website_cache_dir);
        return own_context_;
    }

    // Main thread only: the window's web view joins the context, drawn as the options ask.
    void attach(WebWindow& window) {
        window.attach_content(web_context(),
                              !window.shows_embedded_pages() && options_.outside_pages_drawn_in_software);
    }

    PageNames page_names() const {
        const BackendHost* host = host_.get();
        return host ? host->page_names() : PageNames{};
    }

    PageRecovery page_recovery() {
        PageRecovery recovery;
        recovery.backoff = ReloadBackoff{options_.reload_wait_first, options_.reload_wait_later};
        recovery.shutting_down = [this] { return shutting_down_ || termination_was_requested(); };
        recovery.pages_keep_ending = [this](std::chrono::milliseconds) { tell_pages_keep_ending(); };
        return recovery;
    }

    // Once per run: the user sees empty windows and should know why.
    void tell_pages_keep_ending() {
        if (told_pages_keep_ending_) return;
        told_pages_keep_ending_ = true;
        if (Status shown = notifications_.show(kPagesKeepEndingTitle, kPagesKeepEndingBody); !shown)
            log::warn(kLogTarget, "could not tell that windows could not be shown: {}", shown.error());
    }

    void gone(const std::string& label) {
        windows_.erase(label);
        if (BackendHost* host = host_.get()) (void)catch_panic([&] { host->window_destroyed(label); }, "main");
    }

    const GtkBackendOptions options_;
    const bool display_;
    std::shared_ptr<MainThread> main_;
    HostLink host_;

    // Main thread only.
    GMainLoop* loop_ = nullptr;
    bool quitting_ = false;
    bool shutting_down_ = false;
    bool told_pages_keep_ending_ = false;
    int exit_code_ = 0;
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;
    WebKitWebContext* own_context_ = nullptr;
    bool content_held_ = true;
    bool tray_pending_ = false;
    guint before_first_idle_ = 0;
    guint tray_look_ = 0;
    guint starting_pages_ = 0;
    std::chrono::steady_clock::time_point tray_since_;
    std::vector<std::weak_ptr<WebWindow>> held_;

    X11GlobalShortcuts shortcuts_;
    IndicatorTray tray_;
    DesktopNotifications notifications_;
    XdgAutostart autostart_;
    QuestionDialogs dialogs_;
    XdgUrlLauncher url_launcher_;
    X11Clipboard clipboard_;
    X11KeySimulator key_simulator_;
};

}  // namespace

bool display_available() {
    // GTK initialises once per process, on the thread that first asks. Only X11: the grabs,
    // the XTest paste and the window placement are X11's, so in a Wayland session the windows
    // go through XWayland too, where the grabs see them and a move is not ignored.
    static const bool available = [] {
        gdk_set_allowed_backends("x11");
        const bool opened = gtk_init_check(nullptr, nullptr) == TRUE;
        startup::mark("display opened");
        return opened;
    }();
    return available;
}

void draw_pages_on_the_cpu() { ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0); }

std::unique_ptr<Backend> make_backend(GtkBackendOptions options) {
    return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace fw::gtk
