#pragma once
// The Linux desktop backend: GTK 3 windows with WebKitGTK web views, the GLib main loop as
// the main thread, embedded pages under the app scheme, a command bridge in the top frame.
//
// At start the tray icon comes first: windows made before the loop is idle, or while the first
// tray icon waits for the tray host's answer (at most `tray_first_wait`), get their web view, their page
// and a requested show only after that, in the order they were made.
#include <chrono>
#include <filesystem>
#include <memory>

#include "framework/backend.hpp"

namespace fw::gtk {

// Whether a display can be opened (GTK initialises); without one the program cannot run.
bool display_available();

struct GtkBackendOptions {
    // Where the web views keep what pages store (local storage, IndexedDB, cookies) and their
    // caches, kept across runs. With either empty, WebKit's default folders are used.
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;
    // How long the pages wait for the first tray icon to reach a tray host that does not answer.
    std::chrono::milliseconds tray_first_wait{200};
    // Pages drawn by the CPU instead of through GL: embedded pages (the app scheme) and pages
    // from outside addresses. Each web process that draws through GL keeps its own buffers and
    // the driver's working memory, tens of megabytes even for a small page; WebKit's default
    // (false) draws through GL when the display offers it.
    bool embedded_pages_drawn_in_software = false;
    bool outside_pages_drawn_in_software = false;
};

std::unique_ptr<Backend> make_backend(GtkBackendOptions options = {});

}  // namespace fw::gtk
