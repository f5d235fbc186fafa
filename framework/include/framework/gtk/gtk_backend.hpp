#pragma once
// The Linux desktop backend: GTK 3 windows with WebKitGTK web views, the GLib main loop as
// the main thread, embedded pages under the app scheme, a command bridge in the top frame.
//
// At start the tray icon comes first: windows made before the loop is idle, or while the first
// tray icon waits for the tray host's answer (at most `tray_first_wait`), get their web view, their page
// and a requested show only after that, in the order they were made, one each time the loop is
// idle, so that the loop still answers the tray host and delivers the hotkeys between them.
#include <chrono>
#include <filesystem>
#include <memory>

#include "framework/backend.hpp"

namespace fw::gtk {

// Whether a display can be opened (GTK initialises); without one the program cannot run.
bool display_available();

// Every web view of the process draws its pages by the CPU, never through GL: WebKit's
// compositing is switched off for the whole process. A web process that draws through GL keeps
// its own buffers and the driver's working memory, tens of megabytes even for a small page.
// A value the environment already gives WEBKIT_DISABLE_COMPOSITING_MODE stands ("0" keeps GL).
// WebKit reads the variable once: call before GTK initialises and before any thread starts.
void draw_pages_on_the_cpu();

struct GtkBackendOptions {
    // Where the web views keep what pages store (local storage, IndexedDB, cookies) and their
    // caches, kept across runs. With either empty, WebKit's default folders are used.
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;
    // How long the pages wait for the first tray icon to reach a tray host that does not answer.
    std::chrono::milliseconds tray_first_wait{200};
    // Pages from outside addresses drawn by the CPU instead of through GL (each such page has a
    // web process of its own); WebKit's default (false) draws through GL when the display offers
    // it. Embedded pages share one web process, where a view drawn by the CPU beside another
    // ends that process on a display with GLX: they draw as the whole process does
    // (draw_pages_on_the_cpu).
    bool outside_pages_drawn_in_software = false;
    // A page whose web process ends more than three times within a minute waits this long
    // before it is loaded again, and the later times `reload_wait_later`; the user is told
    // once per run, by a desktop notification, that windows could not be shown.
    std::chrono::milliseconds reload_wait_first{std::chrono::minutes(1)};
    std::chrono::milliseconds reload_wait_later{std::chrono::minutes(5)};
};

// Children that an earlier image of this process left behind (a restart in place keeps them:
// the web processes of the windows it had, which end as soon as their connections close) are
// reaped as they end, so none stays a zombie. Call before this image starts any child; the
// reaping runs on the GLib main loop.
void reap_inherited_children();

std::unique_ptr<Backend> make_backend(GtkBackendOptions options = {});

}  // namespace fw::gtk
