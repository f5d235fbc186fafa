/*
 * Makes sound files for tests in one folder and plays them on a sound sink through command-line
 * tools: espeak-ng for speech, sox for shaping and silence, and paplay for playback. Each tool
 * runs with the sound environment given.
 */
#include "e2e/speech.hpp"

#include "e2e/desktop_session.hpp"

namespace tavrin::e2e {
namespace fs = std::filesystem;

Speech::Speech(fs::path folder, Environment sound_environment)
    : folder_(std::move(folder)), environment_(std::move(sound_environment)) {
    fs::create_directories(folder_);
}

fs::path Speech::render(const std::string& sentence, std::chrono::milliseconds length) {
    // rendered_ numbers each file so later calls never overwrite earlier ones; a failed tool
    // yields an empty path.
    const std::string stem = "speech-" + std::to_string(++rendered_);
    const fs::path spoken = folder_ / (stem + "-spoken.wav");
    if (run_to_end({"espeak-ng", "-a", "180", "-w", spoken.string(), sentence}, environment_) != 0) return {};
    if (length.count() == 0) return spoken;
    // Repeated as often as it takes, then cut to the length asked for.
    const fs::path shaped = folder_ / (stem + ".wav");
    // sox takes the length in seconds, e.g. 1500 ms becomes "1.500000".
    const std::string seconds = std::to_string(static_cast<double>(length.count()) / 1000.0);
    // Twenty repeats cap the length, so a length beyond that comes out shorter.
    if (run_to_end({"sox", spoken.string(), shaped.string(), "repeat", "20", "trim", "0", seconds}, environment_) !=
        0) {
        return {};
    }
    return shaped;
}

fs::path Speech::silence(std::chrono::milliseconds length) {
    const fs::path quiet = folder_ / ("silence-" + std::to_string(++rendered_) + ".wav");
    const std::string seconds = std::to_string(static_cast<double>(length.count()) / 1000.0);
    if (run_to_end({"sox", "-n", "-r", "22050", "-c", "1", quiet.string(), "trim", "0", seconds}, environment_) != 0) {
        return {};
    }
    return quiet;
}

bool Speech::play(const fs::path& wav, const std::string& sink) {
    // An empty sink means the desktop session's own sink.
    const std::string device = sink.empty() ? std::string(DesktopSession::kSinkName) : sink;
    return run_to_end({"paplay", "--device=" + device, wav.string()}, environment_, 120s) == 0;
}

// Returns at once with paplay still playing, so the caller can wait on it or stop it.
Child Speech::start(const fs::path& wav) {
    return Child({.argv = {"paplay", "--device=" + std::string(DesktopSession::kSinkName), wav.string()},
                  .environment = environment_});
}

}  // namespace tavrin::e2e
