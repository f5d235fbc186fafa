#pragma once
// The desktop's sound server as a program that records sees it: its sources (the inputs its own
// sound settings show, and the monitors of its outputs), its default source, record streams on
// a source, and word whenever any of these change or the server goes away or comes back.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace fw {

struct SoundSource {
    // The server's own name of the source: what a stream is opened on.
    std::string name;
    // What the desktop's sound settings show for it ("USB Headset Mono").
    std::string description;
    // The source's own format.
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    // It hears an output of the server, not a microphone.
    bool monitor = false;

    bool operator==(const SoundSource&) const = default;
};

struct SoundSources {
    // In the server's order; sources whose every port is known to be unplugged are left out.
    std::vector<SoundSource> sources;
    // The name of the server's default source; empty when it names none.
    std::string default_source;

    bool operator==(const SoundSources&) const = default;
};

// Interleaved signed 16-bit samples, one block at a time, never two at once.
using SoundSamples = std::function<void(std::span<const std::int16_t> samples)>;
// The stream ended by itself (its source went away, the server went away), in words a user can
// read; no block follows.
using SoundStreamEnded = std::function<void(const std::string& reason)>;

class SoundRecording {
public:
    // Destroying a recording closes it.
    virtual ~SoundRecording() = default;
    // Ends the callbacks: none runs once this returns. Closing twice is harmless.
    virtual void close() = 0;
};

// Every member may be called from any thread but the server's own (the one the callbacks and
// listeners run on).
class SoundServer {
public:
    virtual ~SoundServer() = default;

    // The sources now. Connects first when no connection is up (bounded: a server that does not
    // answer fails the call within a couple of seconds, one that is not there at once); an
    // error says that no server answers.
    virtual Result<SoundSources> sources() = 0;
    // Whether a server has answered since this object was made.
    virtual bool has_answered() const = 0;
    // Records `source` at this format (the server converts); returns once the stream runs, or
    // fails with the server's words. The callbacks run on the server's thread.
    virtual Result<std::unique_ptr<SoundRecording>> record(const std::string& source, std::uint16_t channels,
                                                           std::uint32_t sample_rate, SoundSamples on_samples,
                                                           SoundStreamEnded on_ended) = 0;
    // Called on the server's thread after the sources or the default changed, and when the
    // server went away; it must hand any work on (a call back into the server from there would
    // wait for itself).
    virtual void on_sources_changed(std::function<void()> listener) = 0;
};

}  // namespace fw
