#include "web_window.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "framework/page_policy.hpp"
#include "framework/panic.hpp"
#include "framework/url.hpp"
#include "page_address.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kLogTarget = "framework::gtk";
// Where the retry page is shown: a document of no origin, which no grant names.
constexpr const char* kRetryPageAddress = "about:blank";
// Long enough for the termination signal of a session's end to follow its web processes' ends.
constexpr std::chrono::milliseconds kProcessEndSettles{250};

// As WebKit tells it: it says "crashed" of every end it did not ask for, a kill included.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the program";
    }
    return "ended for an unknown reason";
}

int logical(double value) { return static_cast<int>(std::lround(value)); }

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// The live web views that show embedded pages (main thread only). A new one is created
// related to one of them, so all of them share one web process; outside pages get their own.
std::vector<WebKitWebView*>& local_views() {
    static std::vector<WebKitWebView*> views;
    return views;
}

void forget_local_view(WebKitWebView* view) {
    auto& views = local_views();
    views.erase(std::remove(views.begin(), views.end(), view), views.end());
}

void on_script_evaluated(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log::debug(kLogTarget, "script failed in the page: {}", error->message);
        g_error_free(error);
    }
}

}  // namespace

std::shared_ptr<WebWindow> WebWindow::open(const WindowOptions& options, BackendHost* host,
                                           std::shared_ptr<MainThread> main, UrlLauncher* launcher, GoneFn gone,
                                           PageRecovery recovery) {
    std::shared_ptr<WebWindow> window(
        new WebWindow(options, host, std::move(main), launcher, std::move(gone), std::move(recovery)));
    window->build_frame();
    window->show_wanted_ = options.visible;
    window->present_wanted_ = options.visible && options.focused && options.focusable;
    return window;
}

void WebWindow::attach_content(WebKitWebContext* context, bool drawn_in_software) {
    if (view_ || closed_ || !window_) return;
    build_view(context, drawn_in_software);
    load_first_page();
    if (show_wanted_) {
        place_for_show();
        gtk_widget_show(window_);
    }
    if (present_wanted_ && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
    show_wanted_ = present_wanted_ = false;
}

WebWindow::WebWindow(const WindowOptions& options, BackendHost* host, std::shared_ptr<MainThread> main,
                     UrlLauncher* launcher, GoneFn gone, PageRecovery recovery)
    : label_(options.label), options_(options), host_(host), names_(host ? host->page_names() : PageNames{}),
      main_(std::move(main)), gone_(std::move(gone)), recovery_(std::move(recovery)), process_ends_(recovery_.backoff),
      launcher_(launcher) {
    assets_ = [this](const std::string& path) -> AssetResponse {
        if (!host_) return make_asset_response(std::nullopt, {});
        return host_->serve_asset(path);
    };
}

WebWindow::~WebWindow() {
    // The backend destroys its windows before letting go of them; this is the last resort.
    if (window_ && main_->is_current()) {
        if (view_) forget_local_view(view_);
        if (view_) set_asset_source(view_, nullptr);
        if (content_) g_signal_handler_disconnect(content_, message_handler_);
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
    if (content_ && main_->is_current()) g_object_unref(content_);
}

void WebWindow::build_frame() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_options();
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    // Realised now, so that monitor queries and close requests work while it is hidden.
    gtk_widget_realize(window_);
    apply_window_functions();
}

void WebWindow::build_view(WebKitWebContext* context, bool drawn_in_software) {
    content_ = webkit_user_content_manager_new();
    // Connected before the handler name is registered, so no message can slip by.
    const std::string signal_with_reply = "script-message-with-reply-received::" + names_.message_handler;
    message_handler_ = g_signal_connect(content_, signal_with_reply.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, names_.message_handler.c_str(),
                                                                           nullptr);
    add_top_frame_script(content_, bridge::script(names_));
    for (const auto& script : options_.initialization_scripts) add_top_frame_script(content_, script);

    const bool local = options_.url.kind == WebviewUrl::Kind::App;
    WebKitWebView* related = local && !local_views().empty() ? local_views().front() : nullptr;
    if (related) {
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content_, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
    }
    if (local) local_views().push_back(view_);
    // A page restored from the back-forward cache would not run its document-start scripts
    // again, leaving it without a bridge session; such pages load afresh instead.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (drawn_in_software)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    set_asset_source(view_, &assets_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    if (options_.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
}

// What the window manager may offer for the window (its buttons and menu). GTK only knows
// "closable"; minimize and maximize are told through the same Motif hints, as the list of what
// is allowed: some window managers (openbox) ignore the form that names what is taken away.
void WebWindow::apply_window_functions() {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (!surface || (options_.minimizable && options_.maximizable && options_.resizable)) return;
    int functions = GDK_FUNC_MOVE;
    if (options_.resizable) functions |= GDK_FUNC_RESIZE;
    if (options_.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (options_.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (options_.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(surface, static_cast<GdkWMFunction>(functions));
    if (!options_.decorations) return;
    int decorations = GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU;
    if (options_.resizable) decorations |= GDK_DECOR_RESIZEH;
    if (options_.minimizable) decorations |= GDK_DECOR_MINIMIZE;
    if (options_.maximizable) decorations |= GDK_DECOR_MAXIMIZE;
    gdk_window_set_decorations(surface, static_cast<GdkWMDecoration>(decorations));
}

// A window GTK itself may not resize takes the size its page asks for, which grows with the
// page's content. Equal minimum and maximum sizes hold the size instead, for GTK and for the
// window manager alike.
void WebWindow::hold_size(int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void WebWindow::apply_options() {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    const int width = logical(options_.width);
    const int height = logical(options_.height);
    gtk_window_set_default_size(window, width, height);
    if (!options_.resizable) {
        hold_size(width, height);
    } else if (options_.min_width || options_.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = options_.min_width ? logical(*options_.min_width) : 1;
        geometry.min_height = options_.min_height ? logical(*options_.min_height) : 1;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, options_.decorations);
    gtk_window_set_deletable(window, options_.closable);
    gtk_window_set_keep_above(window, options_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, options_.skip_taskbar);
    gtk_window_set_focus_on_map(window, options_.focused && options_.focusable);
    // Input hint off: the window manager gives the window no focus, not even for a click, and
    // the application the user types in keeps it.
    if (!options_.focusable) gtk_window_set_accept_focus(window, FALSE);
    if (options_.visible_on_all_workspaces) gtk_window_stick(window);
    // No shadow to switch off: the window manager draws the frame of a decorated window and an
    // undecorated one has none. Capture protection has no X11 counterpart.
    // Placed by us at each show (GTK's own centring counts neither the frame nor the work area).
    if (options_.center)
        centre_at_show_ = true;
    else if (options_.position)
        place_ = GdkPoint{logical(options_.position->x), logical(options_.position->y)};
    if (options_.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
}

std::string WebWindow::first_url() const {
    return options_.url.kind == WebviewUrl::Kind::App ? app_url(names_.scheme, options_.url.value) : options_.url.value;
}

void WebWindow::load_first_page() {
    const std::string url = first_url();
    if (!navigation_allowed(url)) {
        log::warn(kLogTarget, "window {}: first page {} refused by its navigation handler", label_,
                  log::outside_text(url));
        show_retry_page(url);
        return;
    }
    load_approved(url);
}

void WebWindow::load_approved(const std::string& url) {
    approved_first_load_ = url;
    load_started_us_ = g_get_monotonic_time();
    webkit_web_view_load_uri(view_, url.c_str());
}

void WebWindow::handle_process_ended(WebKitWebProcessTerminationReason reason) {
    // Whatever was on its way belongs to the process that is gone.
    load_started_us_ = 0;
    pending_user_navigation_.reset();
    const auto ended_at = ProcessEnds::Clock::now();
    after(kProcessEndSettles, [reason, ended_at](WebWindow& self) { self.judge_process_end(reason, ended_at); });
}

void WebWindow::judge_process_end(WebKitWebProcessTerminationReason reason, ProcessEnds::Clock::time_point ended_at) {
    if (closed_ || !view_) return;
    if (recovery_.shutting_down && recovery_.shutting_down()) {
        log::info(kLogTarget, "window {}: its web process ended during the shut-down", label_);
        return;
    }
    const std::chrono::milliseconds wait = process_ends_.record(ended_at);
    const std::uint64_t asked = ++reloads_asked_;
    const auto reload = [asked](WebWindow& self) {
        if (asked == self.reloads_asked_) self.load_again_after_process_end();
    };
    if (wait == std::chrono::milliseconds::zero()) {
        log::error(kLogTarget, "window {}: its web process ended ({}); loading the page again", label_,
                   termination_reason(reason));
        // After the engine is done telling every view of that process.
        after(std::chrono::milliseconds::zero(), reload);
        return;
    }
    log::error(kLogTarget,
               "window {}: its web process ended ({}), more than {} times within a minute: the page is loaded again "
               "in {} s",
               label_, termination_reason(reason), ProcessEnds::kEndsBeforeBackingOff,
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (recovery_.pages_keep_ending) (void)catch_panic([&] { recovery_.pages_keep_ending(wait); }, "main");
    after(wait, reload);
}

void WebWindow::after(std::chrono::milliseconds wait, std::function<void(WebWindow&)> job) {
    struct Pending {
        std::weak_ptr<WebWindow> window;
        std::function<void(WebWindow&)> job;
    };
    auto* pending = new Pending{weak_from_this(), std::move(job)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
            auto* due = static_cast<Pending*>(data);
            if (auto self = due->window.lock()) due->job(*self);
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// A new document, so its bridge and the page's state start as at the first load. A window
// showing its retry page shows it again; an outside page loads the address it was at.
void WebWindow::load_again_after_process_end() {
    if (closed_ || !view_) return;
    if (retry_target_) {
        show_retry_page(*retry_target_);
        return;
    }
    const char* current = webkit_web_view_get_uri(view_);
    const bool stay =
        options_.url.kind == WebviewUrl::Kind::External && current && *current && navigation_allowed(current);
    if (stay) {
        load_approved(current);
    } else {
        load_first_page();
    }
}

namespace {

std::string html_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// A plain page of our own, so that a window whose page failed or was refused is never left
// blank; its link goes back through the navigation gate like any other.
void WebWindow::show_retry_page(const std::string& url) {
    const std::string html = "<!doctype html><meta charset=\"utf-8\"><title>" + html_escaped(options_.title) +
                             "</title><body style=\"font-family: sans-serif; text-align: center; padding-top: 20vh\">"
                             "<p>This page could not be shown.</p><p><a id=\"retry\" href=\"" +
                             html_escaped(url) + "\">Try again</a></p></body>";
    retry_page_pending_ = true;
    retry_target_ = url;
    webkit_web_view_load_alternate_html(view_, html.c_str(), kRetryPageAddress, nullptr);
}

bool WebWindow::handle_load_failed(const char* failing_uri, GError* error) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
    const bool refused =
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    // A refused navigation leaves the page that is shown; only a window with none needs ours.
    if (refused && session_.generation() > 0) return true;
    const std::string failed = failing_uri ? failing_uri : "";
    // Our own page failing must not ask for itself again.
    if (failed == kRetryPageAddress) return true;
    log::warn(kLogTarget, "window {}: page {} not shown: {}", label_, log::outside_text(failed),
              log::outside_text(error ? error->message : "unknown error"));
    show_retry_page(!refused && navigation_allowed(failed) ? failed : first_url());
    return true;
}

bool WebWindow::navigation_allowed(const std::string& url) {
    if (!options_.on_navigation) return true;
    bool allowed = false;
    Status asked = catch_panic([&] { allowed = options_.on_navigation(url); }, "main");
    return asked && allowed;
}

// ---- operations

template <class T, class Op>
Result<T> WebWindow::on_window(Op&& op) {
    auto self = shared_from_this();
    return main_->call([self, op = std::forward<Op>(op)]() mutable -> Result<T> {
        if (self->closed_ || !self->window_) return err(kWindowNotFound);
        return op();
    });
}

Status WebWindow::on_window_status(std::function<void()> op) {
    auto self = shared_from_this();
    return main_->call([self, op = std::move(op)]() -> Status {
        if (self->closed_ || !self->window_) return err(kWindowNotFound);
        op();
        return {};
    });
}

// Until its page starts, a window only remembers that it is to be shown (and raised).
Status WebWindow::show() {
    return on_window_status([this] {
        if (!view_) {
            show_wanted_ = true;
            return;
        }
        if (!gtk_widget_get_visible(window_)) place_for_show();
        gtk_widget_show(window_);
    });
}

Status WebWindow::hide() {
    return on_window_status([this] {
        show_wanted_ = present_wanted_ = false;
        if (gtk_widget_get_visible(window_)) remember_place();
        gtk_widget_hide(window_);
    });
}

Status WebWindow::close() {
    return on_window_status([this] { request_close(); });
}

Status WebWindow::set_focus() {
    // Focus does not show a hidden window; showing is its own request.
    return on_window_status([this] {
        if (!view_ && show_wanted_) {
            present_wanted_ = options_.focusable;
            return;
        }
        if (!gtk_widget_get_visible(window_)) return;
        // A window that never takes the focus is only raised.
        if (!options_.focusable) {
            gdk_window_raise(gtk_widget_get_window(window_));
            return;
        }
        gtk_window_present(GTK_WINDOW(window_));
    });
}

Status WebWindow::center() {
    return on_window_status([this] {
        centre_at_show_ = true;
        // A hidden window is centred when it is shown, on the monitor it is shown on.
        if (!gtk_widget_get_visible(window_) || !view_) return;
        take_frame(planned_frame());
        centre_at_show_ = false;
    });
}

Status WebWindow::set_always_on_top(bool on_top) {
    return on_window_status([this, on_top] { gtk_window_set_keep_above(GTK_WINDOW(window_), on_top); });
}

Status WebWindow::set_position(PhysicalPosition position) {
    return on_window_status([this, position] {
        const double factor = scale();
        place_ = GdkPoint{logical(position.x / factor), logical(position.y / factor)};
        centre_at_show_ = false;
        if (gtk_widget_get_visible(window_) && view_) take_frame(planned_frame());
    });
}

Status WebWindow::set_size(double width, double height) {
    return on_window_status([this, width, height] {
        options_.width = width;
        options_.height = height;
        if (!options_.resizable) hold_size(logical(width), logical(height));
        gtk_window_resize(GTK_WINDOW(window_), logical(width), logical(height));
        if (gtk_widget_get_mapped(window_)) {
            const GdkRectangle now = current_frame();
            pending_ = GdkRectangle{now.x, now.y, logical(width), logical(height)};
        }
    });
}

Result<PhysicalPosition> WebWindow::outer_position() {
    return on_window<PhysicalPosition>([this] {
        const GdkRectangle frame = current_frame();
        const int factor = scale();
        return Result<PhysicalPosition>(PhysicalPosition{frame.x * factor, frame.y * factor});
    });
}

Result<bool> WebWindow::is_visible() {
    return on_window<bool>([this] { return Result<bool>(gtk_widget_get_visible(window_) == TRUE || show_wanted_); });
}

Result<bool> WebWindow::is_closable() {
    return on_window<bool>([this] { return Result<bool>(gtk_window_get_deletable(GTK_WINDOW(window_)) == TRUE); });
}

Result<PhysicalSize> WebWindow::outer_size() {
    return on_window<PhysicalSize>([this] {
        const auto [width, height] = frame_size();
        const int factor = scale();
        return Result<PhysicalSize>(
            PhysicalSize{static_cast<std::uint32_t>(width * factor), static_cast<std::uint32_t>(height * factor)});
    });
}

Result<double> WebWindow::scale_factor() {
    return on_window<double>([this] { return Result<double>(static_cast<double>(scale())); });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
    return on_window<std::optional<Monitor>>([this] {
        GdkMonitor* monitor = monitor_of_window();
        return Result<std::optional<Monitor>>(monitor ? std::optional<Monitor>(describe_monitor(monitor))
                                                      : std::optional<Monitor>());
    });
}

Status WebWindow::eval(const std::string& script) {
    return on_window_status([this, script] { run_script(script); });
}

Status WebWindow::deliver_event(const std::string& event, const Json& payload) {
    return on_window_status([this, text = std::make_shared<const std::string>(bridge::event_text(event, payload))] {
        dispatch_event(text);
    });
}

// ---- main thread

void WebWindow::dispatch_event(std::shared_ptr<const std::string> event) {
    // A document whose bridge has not said hello has no listener yet.
    if (!closed_ && view_ && session_.bound()) inbox_.post(std::move(event));
}

void WebWindow::destroy_detached() {
    host_ = nullptr;
    gone_ = nullptr;
    if (window_) gtk_widget_destroy(window_);
}

void WebWindow::run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_script_evaluated, nullptr);
}

GdkMonitor* WebWindow::monitor_of_window() const {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (!surface) return nullptr;
    return gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), surface);
}

std::pair<int, int> WebWindow::frame_size() const {
    const GdkRectangle frame = current_frame();
    return {frame.width, frame.height};
}

GdkRectangle WebWindow::current_frame() const {
    if (pending_)
        return GdkRectangle{pending_->x, pending_->y, pending_->width + margins_.left + margins_.right,
                            pending_->height + margins_.top + margins_.bottom};
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(surface, &frame);
        return frame;
    }
    // Where it will be shown: GTK's own answer for a hidden window is 0,0 after a hide.
    return planned_frame();
}

std::pair<int, int> WebWindow::page_size() const {
    int width = logical(options_.width);
    int height = logical(options_.height);
    if (options_.resizable) gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {width, height};
}

GdkRectangle WebWindow::planned_frame() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    const auto [width, height] = page_size();
    if (centre_at_show_) {
        GdkMonitor* monitor = monitor_of_window();
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) return frame_centred(work_area_of(monitor), margins_, width, height);
    }
    GdkPoint corner{};
    if (place_) {
        corner = *place_;
    } else {
        gtk_window_get_position(GTK_WINDOW(window_), &corner.x, &corner.y);
    }
    const int frame_width = width + margins_.left + margins_.right;
    const int frame_height = height + margins_.top + margins_.bottom;
    // The monitor that will show it is the one under the frame's middle.
    const GdkRectangle area = work_area_at(display, corner.x + frame_width / 2, corner.y + frame_height / 2);
    return frame_inside(area, margins_, corner.x, corner.y, width, height);
}

void WebWindow::take_frame(const GdkRectangle& frame) {
    const int width = std::max(1, frame.width - margins_.left - margins_.right);
    const int height = std::max(1, frame.height - margins_.top - margins_.bottom);
    const auto [wanted_width, wanted_height] = page_size();
    if (width != wanted_width || height != wanted_height) {
        // Shrunk to fit this work area only; the size asked for stays for a larger one.
        if (!options_.resizable) {
            hold_size(width, height);
        } else if (options_.min_width || options_.min_height) {
            // A least size larger than the screen would keep the window past its edges.
            GdkGeometry geometry{};
            geometry.min_width = std::min(width, options_.min_width ? logical(*options_.min_width) : 1);
            geometry.min_height = std::min(height, options_.min_height ? logical(*options_.min_height) : 1);
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_window_resize(GTK_WINDOW(window_), width, height);
    } else if (!options_.resizable) {
        hold_size(width, height);
    }
    place_ = GdkPoint{frame.x, frame.y};
    pending_ = GdkRectangle{frame.x, frame.y, width, height};
    gtk_window_move(GTK_WINDOW(window_), frame.x, frame.y);
}

// Where the user left it, unless a move of ours is still on its way (X then tells an old place).
void WebWindow::remember_place() {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface && gtk_widget_get_mapped(window_) && !pending_) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(surface, &frame);
        place_ = GdkPoint{frame.x, frame.y};
    }
    pending_.reset();
}

void WebWindow::place_for_show() {
    const bool centred = centre_at_show_;
    take_frame(planned_frame());
    centre_at_show_ = false;
    centre_when_framed_ = centred && options_.decorations && margins_.left == 0 && margins_.top == 0;
    corrections_left_ = 2;
}

void WebWindow::note_configured() {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (!surface || !gtk_widget_get_mapped(window_)) return;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(surface, &x, &y);
    const int width = gdk_window_get_width(surface);
    const int height = gdk_window_get_height(surface);
    const FrameMargins seen{x - frame.x, frame.x + frame.width - x - width, y - frame.y,
                            frame.y + frame.height - y - height};
    const bool framed = seen.left >= 0 && seen.top >= 0 && seen.right >= 0 && seen.bottom >= 0;
    if (framed) margins_ = seen;
    if (pending_ && pending_->x == frame.x && pending_->y == frame.y && pending_->width == width &&
        pending_->height == height)
        pending_.reset();
    if (centre_when_framed_ && framed && (seen.left > 0 || seen.top > 0)) {
        centre_when_framed_ = false;
        centre_at_show_ = true;
        take_frame(planned_frame());
        centre_at_show_ = false;
        return;
    }
    // Only a frame past the work area is moved: where the user puts a window is theirs.
    if (corrections_left_ <= 0 || pending_) return;
    const auto [page_width, page_height] = page_size();
    const GdkRectangle inside = frame_inside(
        work_area_at(gtk_widget_get_display(window_), frame.x + frame.width / 2, frame.y + frame.height / 2), margins_,
        frame.x, frame.y, page_width, page_height);
    if (inside.x == frame.x && inside.y == frame.y && inside.width == frame.width && inside.height == frame.height)
        return;
    --corrections_left_;
    take_frame(inside);
}

int WebWindow::scale() const { return gtk_widget_get_scale_factor(window_); }

void WebWindow::request_close() {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (!surface) {
        WindowEvent event(WindowEventKind::CloseRequested);
        if (host_) (void)catch_panic([&] { host_->window_event(label_, event); }, "main");
        if (!event.close_prevented()) gtk_widget_destroy(window_);
        return;
    }
    // The same delete event a window manager's close button sends: "delete-event" decides,
    // and GTK destroys the window unless a handler kept it.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(surface));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

void WebWindow::handle_message(std::string_view text, std::unique_ptr<PageReply> reply) {
    auto parsed = bridge::parse_message(text);
    if (!parsed) {
        log_refusal(parsed.error());
        return;
    }
    if (const auto* hello = std::get_if<bridge::Hello>(&parsed.value())) {
        if (!session_.hello(hello->token)) log_refusal("a bridge hello that did not come first");
        return;
    }
    if (const auto* wait = std::get_if<bridge::Wait>(&parsed.value())) {
        if (!session_.accepts(wait->token)) {
            log_refusal("a request for events from outside the top document's bridge");
            return;
        }
        inbox_.take_request(std::move(reply));
        return;
    }
    if (const auto* refused = std::get_if<bridge::RefusedCall>(&parsed.value())) {
        log_refusal(refused->reason, refused->command);
        // Only the document's own bridge hears why; nothing of the call runs.
        if (session_.accepts(refused->token)) reply->send(bridge::reply_text(Result<Json>(err(refused->reason))));
        return;
    }
    auto& message = std::get<bridge::Call>(parsed.value());
    if (!session_.accepts(message.token)) {
        log_refusal("a call from outside the top document's bridge", message.command);
        return;
    }

    const std::uint64_t generation = session_.generation();
    std::weak_ptr<WebWindow> weak = weak_from_this();
    std::shared_ptr<MainThread> main = main_;
    Invoke call;
    call.command = std::move(message.command);
    call.args = std::move(message.args);
    call.window_label = label_;
    call.origin = session_.origin();
    // Shared by the resolver's copies; the first answer sends it, later ones find it sent.
    std::shared_ptr<PageReply> page_reply = std::move(reply);
    call.resolver = Resolver([weak, main, generation, page_reply](Result<Json> answer) {
        main->post([weak, generation, page_reply, answer = std::move(answer)] {
            if (auto self = weak.lock()) self->deliver_reply(generation, *page_reply, answer);
        });
    });
    Resolver resolver = call.resolver;
    if (!host_) {
        resolver.reject("no application is attached to this window");
        return;
    }
    Status handed = catch_panic([&] { host_->page_invoke(std::move(call)); }, "main");
    if (!handed) resolver.reject(handed.error());
}

void WebWindow::log_refusal(std::string_view reason, std::string_view command) {
    const auto held = refusals_.admit(RefusalThrottle::Clock::now());
    if (!held) return;
    constexpr std::size_t kCommandShown = 64;
    const std::string named =
        command.empty() ? std::string() : " (command " + log::outside_text(command, kCommandShown) + ")";
    const std::string since = *held ? fmt::format("; {} more refused since the last line", *held) : std::string();
    log::warn(kLogTarget, "window {}: refused a bridge message from {}: {}{}{}", label_,
              log::outside_text(session_.origin()), log::outside_text(reason), named, since);
}

void WebWindow::deliver_reply(std::uint64_t generation, PageReply& page_reply, const Result<Json>& reply) {
    // A document that has since been replaced asked for nothing the new one waits for.
    if (closed_ || !view_ || generation != session_.generation()) return;
    page_reply.send(bridge::reply_text(reply));
}

bool WebWindow::handle_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            return decide_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Pages never open windows of their own; a link the user opens that way may go out.
            decide_new_window(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            webkit_policy_decision_ignore(decision);
            return true;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The response of the main frame's main resource is the one point where this WebKit
            // tells the top frame apart; nothing of the page has been shown yet.
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return false;
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
            const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
            const std::string url = uri ? uri : "";
            const bool approved = approved_first_load_ && *approved_first_load_ == url;
            approved_first_load_.reset();
            std::optional<std::string> user_navigation = std::move(pending_user_navigation_);
            pending_user_navigation_.reset();
            if (approved || navigation_allowed(url)) return false;
            webkit_policy_decision_ignore(decision);
            if (user_navigation && *user_navigation == url) offer_external(url);
            return true;
        }
        default: return false;
    }
}

namespace {

// What a frame inside a remote page may legitimately load: such an action may be a frame's,
// so a refusal waits for the response, which names the top frame. Addresses without a
// server of their own (about:, data:, blob:) are decided now: about:blank never reaches a
// response check, and a frame's initial blank document asks nobody.
bool may_be_a_frame(const std::string& url) { return fw::url::scheme_of(url) == "https"; }

bool started_by_the_user(WebKitNavigationAction* action) {
    return webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action);
}

}  // namespace

bool WebWindow::decide_navigation_action(WebKitNavigationPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    if (approved_first_load_ && *approved_first_load_ == url) return false;
    if (retry_page_pending_ && url == kRetryPageAddress) {
        retry_page_pending_ = false;
        return false;
    }
    if (navigation_allowed(url)) return false;
    const bool by_user = action && started_by_the_user(action);
    // A window of embedded pages has no frames of other origins, so it decides every action
    // now; a remote page's frames may load what its top frame may not.
    if (options_.url.kind == WebviewUrl::Kind::External && may_be_a_frame(url)) {
        if (by_user) pending_user_navigation_ = url;
        return false;
    }
    // Refused before any request is sent.
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    if (by_user) offer_external(url);
    return true;
}

bool WebWindow::decide_new_window(WebKitNavigationPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    if (!action || !started_by_the_user(action)) return false;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri) return false;
    offer_external(uri);
    return true;
}

void WebWindow::offer_external(const std::string& url) {
    if (!options_.open_externally) return;
    bool open = false;
    Status asked = catch_panic([&] { open = options_.open_externally(url); }, "main");
    if (!asked || !open || !launcher_) return;
    if (Status launched = launcher_->launch(url); !launched)
        log::warn(kLogTarget, "window {}: could not open {} outside: {}", label_, url, launched.error());
}

void WebWindow::handle_destroyed() {
    auto keep = shared_from_this();
    closed_ = true;
    inbox_.clear();
    if (content_) {
        g_signal_handler_disconnect(content_, message_handler_);
        webkit_user_content_manager_unregister_script_message_handler(content_, names_.message_handler.c_str());
        g_object_unref(content_);
        content_ = nullptr;
    }
    if (view_) {
        forget_local_view(view_);
        set_asset_source(view_, nullptr);
        g_signal_handlers_disconnect_by_data(view_, this);
        view_ = nullptr;
    }
    g_signal_handlers_disconnect_by_data(window_, this);
    window_ = nullptr;
    if (gone_) {
        auto gone = std::move(gone_);
        gone_ = nullptr;
        gone(label_);
    }
}

// ---- signal trampolines

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
    // Anything unanswered here is answered with no value when its reply is let go of.
    if (!jsc_value_is_string(value)) return TRUE;
    auto* window = static_cast<WebWindow*>(self);
    char* text = jsc_value_to_string(value);
    // Read in place: a message many megabytes long is refused without another copy.
    window->handle_message(text ? std::string_view(text) : std::string_view(),
                           std::make_unique<PageReply>(reply, window->main_));
    g_free(text);
    return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED && !window->load_started_us_) window->load_started_us_ = g_get_monotonic_time();
    if (event == WEBKIT_LOAD_FINISHED && window->load_started_us_) {
        const gint64 took_ms = (g_get_monotonic_time() - window->load_started_us_) / 1000;
        window->load_started_us_ = 0;
        log::info(kLogTarget, "window {}: page loaded in {} ms", window->label_, took_ms);
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The retry page's own approval never outlives the next document.
    if (!uri || kRetryPageAddress != std::string_view(uri)) window->retry_target_.reset();
    window->retry_page_pending_ = false;
    window->session_.committed(uri ? uri : "");
    window->inbox_.clear();
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self) {
    return static_cast<WebWindow*>(self)->handle_load_failed(failing_uri, error) ? TRUE : FALSE;
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    static_cast<WebWindow*>(self)->handle_process_ended(reason);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
    return static_cast<WebWindow*>(self)->handle_policy(decision, type) ? TRUE : FALSE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    WindowEvent event(WindowEventKind::CloseRequested);
    if (window->host_) (void)catch_panic([&] { window->host_->window_event(window->label_, event); }, "main");
    return event.close_prevented() ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->handle_destroyed(); }

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    WindowEvent event(WindowEventKind::Focused);
    if (window->host_) (void)catch_panic([&] { window->host_->window_event(window->label_, event); }, "main");
    return FALSE;
}

// A window manager may still minimize or maximize a window whose options refuse it (openbox
// keeps both for normal windows whatever the hints say); such a window comes straight back.
gboolean WebWindow::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    const auto entered = event->changed_mask & event->new_window_state;
    if ((entered & GDK_WINDOW_STATE_ICONIFIED) && !window->options_.minimizable)
        gtk_window_deiconify(GTK_WINDOW(widget));
    if ((entered & GDK_WINDOW_STATE_MAXIMIZED) && !window->options_.maximizable)
        gtk_window_unmaximize(GTK_WINDOW(widget));
    return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<WebWindow*>(self)->note_configured();
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    WindowEvent event(WindowEventKind::Unfocused);
    if (window->host_) (void)catch_panic([&] { window->host_->window_event(window->label_, event); }, "main");
    return FALSE;
}

}  // namespace fw::gtk
