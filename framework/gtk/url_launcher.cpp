#include <glib.h>

#include "desktop_services.hpp"
#include "framework/private_files.hpp"

namespace fw::gtk {

Status XdgUrlLauncher::launch(const std::string& url) {
    if (Status openable = check_openable_url(url); !openable) return openable;
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib reaps the launcher itself; no zombie is left behind.
    // The browser it starts saves the user's files with the user's own mask, not ours.
    const gboolean started = g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        [](gpointer) { private_files::restore_inherited_mask(); }, nullptr, nullptr, &error);
    if (!started) {
        std::string text = error ? error->message : "xdg-open could not be started";
        if (error) g_error_free(error);
        return err("Failed to open " + url + ": " + text);
    }
    return {};
}

}  // namespace fw::gtk
