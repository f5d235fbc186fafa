// The executable: checks for a display, then hands the main thread to the application.
#include <cstdio>
#include <string>

#include "config/build_config.hpp"
#include "framework/termination.hpp"
#include "framework/update.hpp"
#include "lib.hpp"

#ifdef TAVRIN_WITH_GTK
#include "audio/capture_provider.hpp"
#include "audio/sound_server_capture.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/pulse_sound_server.hpp"
#include "framework/paths.hpp"
#include "utils/web_view_folders.hpp"
#endif

namespace {

int fail(const std::string& reason) {
    const std::string line = "Tavrin failed to start: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

#ifdef TAVRIN_WITH_GTK
// Folders that cannot be resolved leave WebKit's own (the pages then still work).
fw::gtk::GtkBackendOptions backend_options() {
    const fw::Paths paths(tavrin::config::kAppIdentifier);
    fw::gtk::GtkBackendOptions options;
    auto data = tavrin::utils::web_view_data_dir(paths);
    auto cache = tavrin::utils::web_view_cache_dir(paths);
    if (data && cache) {
        options.website_data_dir = data.value();
        options.website_cache_dir = cache.value();
    }
    return options;
}
#endif

}  // namespace

int main() {
    // Logout or Ctrl+C during the start is taken once the loop runs, not by the default action.
    fw::note_termination_signals();
    // A restart after an update asks the new file first whether it starts at all.
    fw::update::answer_start_check(tavrin::config::kPackageVersion);
    // An update that did not start well is undone here, before anything of it runs.
    fw::update::settle_update_at_start(tavrin::config::kPackageVersion);
#ifdef TAVRIN_WITH_GTK
    // After a restart in place the old image's web processes are still ours to reap.
    fw::gtk::reap_inherited_children();
    // The program's own pages are small and change little: drawn through GL, the processes that
    // show them keep tens of megabytes of driver memory and buffers for as long as the program
    // runs. The web application is drawn the same way (the switch is the whole process's).
    fw::gtk::draw_pages_on_the_cpu();
    if (!fw::gtk::display_available()) return fail("no graphical display available (is DISPLAY set?)");
    // The microphones are the sound server's sources; ALSA's devices only where none answers.
    tavrin::audio::use_process_capture(tavrin::audio::make_sound_server_capture(
        fw::gtk::make_pulse_sound_server(tavrin::config::kProductName), tavrin::audio::portaudio_capture()));
    // Returns only when the application could not be built.
    const fw::Error error = tavrin::run(fw::gtk::make_backend(backend_options()));
    return fail(error.message);
#else
    return fail("built without a desktop backend");
#endif
}
