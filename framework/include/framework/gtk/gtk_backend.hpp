#pragma once
// The Linux desktop backend: GTK 3 windows with WebKitGTK web views, the GLib main loop as
// the main thread, embedded pages under the app scheme, a command bridge in the top frame.
#include <memory>

#include "framework/backend.hpp"

namespace fw::gtk {

// Whether a display can be opened (GTK initialises); without one the program cannot run.
bool display_available();
std::unique_ptr<Backend> make_backend();

}  // namespace fw::gtk
