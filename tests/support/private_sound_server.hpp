#pragma once
// A PulseAudio server of a test's own, on a socket in the test's folder: the process talks to
// it (PULSE_SERVER and its folders point there) for as long as this lives, so a case may load and
// unload sources, kill the server and start it again without disturbing the test command's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin::test_support {

class PrivateSoundServer {
public:
    // `script`: the server's start-up commands (its native protocol module is added).
    PrivateSoundServer(const std::filesystem::path& folder, std::vector<std::string> script);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Started and answering (bounded wait).
    bool start();
    // Ended at once, as a crash ends it.
    void kill();
    bool answering() const;
    // A pactl command against this server; its output, or none when it failed.
    std::optional<std::string> pactl(const std::string& arguments) const;
    // Plays a WAV file into one of its sinks, to the end.
    bool play(const std::filesystem::path& wav, const std::string& sink) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path script_;
    std::string address_;
    std::unique_ptr<test::ScopedEnv> server_env_;
    std::unique_ptr<test::ScopedEnv> runtime_env_;
    std::unique_ptr<test::ScopedEnv> state_env_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::test_support
