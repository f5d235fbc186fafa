/*
 * Finds the web view inside a top-level window with a given title, asks WebKit for a snapshot of
 * its visible region and writes it as a PNG, reporting the outcome through a shared promise.
 * start_web_view_snapshot must run on the GTK main thread; snapshot_taken later completes the
 * promise. save_web_view_snapshot posts the start to the main thread and waits, with a timeout,
 * for that promise.
 */
#include "web_view_snapshot.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>

namespace tavrin::test {
namespace {

// Depth-first through containers; the loop stops at the first web view found.
WebKitWebView* find_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child && !found; child = child->next) found = find_web_view(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// Heap-allocated per snapshot; the shared promise stays alive for this callback even after a
// waiter has given up.
struct Request {
    std::shared_ptr<std::promise<bool>> saved;
    std::string file;
};

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the Request passed as user data, so it is freed when the callback
    // returns.
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    // False when WebKit gave no surface (its error is not collected) or the PNG write fails.
    const bool ok = surface && cairo_surface_write_to_png(surface, request->file.c_str()) == CAIRO_STATUS_SUCCESS;
    if (surface) cairo_surface_destroy(surface);
    request->saved->set_value(ok);
}

}  // namespace

void start_web_view_snapshot(const std::string& window_title, const std::filesystem::path& png,
                             bool transparent_background, std::shared_ptr<std::promise<bool>> saved) {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // The first window with a matching title is the only one searched.
    for (GList* item = windows; item && !view; item = item->next) {
        const char* shown = gtk_window_get_title(GTK_WINDOW(item->data));
        if (shown && window_title == shown) view = find_web_view(GTK_WIDGET(item->data));
    }
    g_list_free(windows);
    if (!view) {
        saved->set_value(false);
        return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
        transparent_background ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        snapshot_taken, new Request{std::move(saved), png.string()});
}

bool save_web_view_snapshot(const fw::AppHandle& app, const std::string& window_title, const std::filesystem::path& png,
                            int seconds) {
    std::filesystem::create_directories(png.parent_path());
    auto saved = std::make_shared<std::promise<bool>>();
    auto done = saved->get_future();
    app.run_on_main([&] { start_web_view_snapshot(window_title, png, false, saved); });
    // A timeout yields false without reading the future.
    return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready && done.get();
}

}  // namespace tavrin::test
