#pragma once
// One window: a GtkWindow holding a WebKitWebView with the command bridge in its top frame.
// Public operations may be called from any thread; everything else runs on the main thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_scheme.hpp"
#include "command_bridge.hpp"
#include "document_session.hpp"
#include "framework/backend.hpp"
#include "framework/refusal_throttle.hpp"
#include "main_thread.hpp"
#include "monitors.hpp"
#include "page_inbox.hpp"
#include "page_recovery.hpp"
#include "page_reply.hpp"
#include "window_placement.hpp"

namespace fw::gtk {

class WebWindow final : public WindowBackend, public std::enable_shared_from_this<WebWindow> {
public:
    // Called once the window is gone, with its label (main thread).
    using GoneFn = std::function<void(const std::string& label)>;

    // Main thread only. Makes the window without its page: `attach_content` adds the web view
    // and starts the page, and only then is the window shown when it is to be visible.
    // `launcher` opens the links that WindowOptions::open_externally accepts; `recovery` says
    // what becomes of a page whose web process ended.
    static std::shared_ptr<WebWindow> open(const WindowOptions& options, BackendHost* host,
                                           std::shared_ptr<MainThread> main, UrlLauncher* launcher, GoneFn gone,
                                           PageRecovery recovery = {});
    // Main thread only; once. The web view joins `context` (which it keeps a reference to);
    // `drawn_in_software`: its pages are drawn by the CPU, never through GL.
    void attach_content(WebKitWebContext* context, bool drawn_in_software);
    ~WebWindow() override;

    Status show() override;
    Status hide() override;
    Status close() override;
    Status set_focus() override;
    Status center() override;
    Status set_always_on_top(bool on_top) override;
    Status set_position(PhysicalPosition position) override;
    Status set_size(double width, double height) override;
    Result<PhysicalPosition> outer_position() override;
    Result<bool> is_visible() override;
    Result<bool> is_closable() override;
    Result<PhysicalSize> outer_size() override;
    Result<double> scale_factor() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Status eval(const std::string& script) override;
    Status deliver_event(const std::string& event, const Json& payload) override;
    bool is_closed() const override { return closed_.load(); }

    const std::string& label() const { return label_; }
    bool shows_embedded_pages() const { return options_.url.kind == WebviewUrl::Kind::App; }

    // ---- main thread
    // Hands one event (bridge::event_text) to the current document's listeners.
    void dispatch_event(std::shared_ptr<const std::string> event);
    // Destroys the window without asking; the host hears nothing more from it.
    void destroy_detached();

private:
    WebWindow(const WindowOptions& options, BackendHost* host, std::shared_ptr<MainThread> main, UrlLauncher* launcher,
              GoneFn gone, PageRecovery recovery);
    void build_frame();
    void build_view(WebKitWebContext* context, bool drawn_in_software);
    void apply_options();
    void hold_size(int width, int height);
    void apply_window_functions();
    void load_first_page();
    // Loads `url` as an approved first load (its navigation handler already said yes).
    void load_approved(const std::string& url);
    std::string first_url() const;
    // The web process ended: judged a moment later (a session's end reaches the web processes
    // and this program at about the same time), said once, and the page loaded again, at once
    // or after a back-off when it ends too often.
    void handle_process_ended(WebKitWebProcessTerminationReason reason);
    void judge_process_end(WebKitWebProcessTerminationReason reason, ProcessEnds::Clock::time_point ended_at);
    void load_again_after_process_end();
    // Runs `job` on the main thread after `wait`, while the window exists.
    void after(std::chrono::milliseconds wait, std::function<void(WebWindow&)> job);
    // Shows a plain page with a link to `url` instead of an empty window.
    void show_retry_page(const std::string& url);
    // The top document failed to load: true when handled (no engine error page).
    bool handle_load_failed(const char* failing_uri, GError* error);
    bool navigation_allowed(const std::string& url);
    bool decide_navigation_action(WebKitNavigationPolicyDecision* decision);
    bool decide_new_window(WebKitNavigationPolicyDecision* decision);
    void offer_external(const std::string& url);

    // Runs `op` on the main thread while the window exists; kWindowNotFound otherwise.
    template <class T, class Op>
    Result<T> on_window(Op&& op);
    Status on_window_status(std::function<void()> op);

    void run_script(const std::string& script);
    void request_close();
    void deliver_reply(std::uint64_t generation, PageReply& page_reply, const Result<Json>& reply);
    void handle_message(std::string_view text, std::unique_ptr<PageReply> reply);
    // One line per burst of refused messages: the window, the document's origin, why, and the
    // command named (cut and escaped) when there was one.
    void log_refusal(std::string_view reason, std::string_view command = {});
    bool handle_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void handle_destroyed();
    GdkMonitor* monitor_of_window() const;
    // Logical width and height of current_frame().
    std::pair<int, int> frame_size() const;
    // The frame as it is (or is on its way to be), or as it will be shown while hidden.
    GdkRectangle current_frame() const;
    int scale() const;
    // The page's logical size: the options' for a window of fixed size, else GTK's.
    std::pair<int, int> page_size() const;
    // Where the frame goes at the next show, whole inside its monitor's work area.
    GdkRectangle planned_frame() const;
    // Moves (and, when it does not fit, shrinks) the window to `frame` and remembers its place.
    void take_frame(const GdkRectangle& frame);
    // Called right before the window is mapped: GTK has forgotten its place since the last hide.
    void place_for_show();
    // Before a hide: the frame's place as X has it becomes the place of the next show.
    void remember_place();
    // The window manager has moved or framed the window: its place and margins as X has them,
    // and a frame that came out past the work area (margins unknown before) is put back inside.
    void note_configured();

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);

    const std::string label_;
    WindowOptions options_;
    BackendHost* host_;
    // Taken from the host when the window opens: the bridge keeps them after the host has gone.
    const PageNames names_;
    std::shared_ptr<MainThread> main_;
    GoneFn gone_;
    std::atomic<bool> closed_{false};

    // Main thread only.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    // Asked for before the web view came: carried out when it does.
    // When the current page's load started, for the line that tells it loaded.
    gint64 load_started_us_ = 0;
    bool show_wanted_ = false;
    // Where the frame's corner goes at the next show (logical pixels): GTK forgets a window's
    // place at every unmap, and after that reports 0,0 for it while it is hidden.
    std::optional<GdkPoint> place_;
    // Centred on its monitor at the next show instead (made so, or asked while hidden).
    bool centre_at_show_ = false;
    // Shown centred before the window manager's margins were known: centred again once they are.
    bool centre_when_framed_ = false;
    // How many times the window may still be put back inside the work area after this show.
    int corrections_left_ = 0;
    FrameMargins margins_;
    // A move or resize of ours that X has not reported yet: the frame's corner and the page's
    // size asked for. Until X tells them, they are the window's answers.
    std::optional<GdkRectangle> pending_;
    bool present_wanted_ = false;
    gulong message_handler_ = 0;
    DocumentSession session_;
    PageInbox inbox_{label_};
    RefusalThrottle refusals_;
    std::optional<std::string> approved_first_load_;
    // Our own retry page is on its way: its one navigation is let through.
    bool retry_page_pending_ = false;
    // Where the retry page shown (or on its way) leads; none while a page of its own is shown.
    std::optional<std::string> retry_target_;
    PageRecovery recovery_;
    ProcessEnds process_ends_;
    // Only the latest reload asked for after an end runs.
    std::uint64_t reloads_asked_ = 0;
    // A user's navigation that only the main resource's response can tell apart from a frame's.
    std::optional<std::string> pending_user_navigation_;
    UrlLauncher* launcher_;
    AssetSource assets_;
};

}  // namespace fw::gtk
