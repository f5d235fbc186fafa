#pragma once
// The input devices of a desktop with a sound server: its sources as its own sound settings
// show them (their descriptions as names, monitors of outputs left out, in the server's order,
// one name each), the server's default source as the default device, and captures that record
// from the chosen source. Where no sound server has answered, another library's devices (ALSA,
// through PortAudio) stand in; once one has, a server that is gone means no device at all.
#include <memory>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "framework/sound_server.hpp"

namespace tavrin::audio {

// The names the sources are listed by, in order, no two alike: a description that an earlier
// source has taken already gets the first free " (2)", " (3)" … after it.
std::vector<std::string> source_names(const std::vector<fw::SoundSource>& sources);

// `without_server` is asked only while no sound server has answered.
std::shared_ptr<AudioCapture> make_sound_server_capture(std::shared_ptr<fw::SoundServer> server,
                                                        std::shared_ptr<AudioCapture> without_server);

}  // namespace tavrin::audio
