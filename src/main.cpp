// The executable: checks for a display, then hands the main thread to the application.
#include <cstdio>
#include <string>

#include "lib.hpp"

#ifdef TAVRIN_WITH_GTK
#include "framework/gtk/gtk_backend.hpp"
#endif

namespace {

int fail(const std::string& reason) {
    const std::string line = "Tavrin failed to start: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

}  // namespace

int main() {
#ifdef TAVRIN_WITH_GTK
    if (!fw::gtk::display_available()) return fail("no graphical display available (is DISPLAY set?)");
    // Returns only when the application could not be built.
    const fw::Error error = tavrin::run(fw::gtk::make_backend());
    return fail(error.message);
#else
    return fail("built without a desktop backend");
#endif
}
