#pragma once
// The sound server of a Linux desktop through its own client library (libpulse): PulseAudio,
// and PipeWire through its PulseAudio service. Its connection runs on a thread of its own; the
// source list follows the server's change events, and a server that went away is connected
// again when its socket comes back.
#include <memory>
#include <string>

#include "framework/sound_server.hpp"

namespace fw::gtk {

// Nothing is connected before the first call; `client_name` is what the server's own lists
// show for this program's streams.
std::shared_ptr<SoundServer> make_pulse_sound_server(std::string client_name);

}  // namespace fw::gtk
