#pragma once
// Spoken words for the microphone: espeak-ng renders a sentence to a WAV file, and paplay
// plays it into the null sink that the default microphone hears.
#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/processes.hpp"

namespace tavrin::e2e {

class Speech {
public:
    Speech(std::filesystem::path folder, Environment sound_environment);
    // A rendering of `sentence`, repeated or cut to `length` when given; empty on failure.
    std::filesystem::path render(const std::string& sentence, std::chrono::milliseconds length = {});
    // Quiet of the given length, as a file.
    std::filesystem::path silence(std::chrono::milliseconds length);
    // Plays the file into the sink (the default microphone's unless named) and returns at its
    // end; false when that failed.
    bool play(const std::filesystem::path& wav, const std::string& sink = {});
    // Starts playing and returns at once.
    Child start(const std::filesystem::path& wav);

private:
    std::filesystem::path folder_;
    Environment environment_;
    int rendered_ = 0;
};

}  // namespace tavrin::e2e
