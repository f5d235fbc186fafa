#pragma once
// The private desktop that the real program runs on: an X display with a window manager, a
// D-Bus session, a sound server whose default microphone hears a null sink, all started by
// this process and stopped by process id; and a loopback network of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "e2e/processes.hpp"
#include "support/scoped_test_env.hpp"

namespace tavrin::e2e {

// Moves this process into a network namespace of its own with the loopback interface up, so
// the fixed loopback ports the program is built with are never shared with another run. Call
// before any thread starts. Returns an error text, empty on success.
std::string enter_private_network();

class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Empty when everything came up; otherwise what did not.
    const std::string& problem() const { return problem_; }

    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    const std::filesystem::path& root() const { return root_; }
    // Display, bus and sound server variables for a child, on top of PATH and the sanitizer options.
    Environment environment() const;
    // The null sink that the default microphone hears.
    static constexpr const char* kSinkName = "tavrin_e2e_sink";
    // Two named microphones beside the default, each hearing a null sink of its own.
    static constexpr const char* kHeadsetName = "USB_Headset";
    static constexpr const char* kHeadsetSink = "tavrin_e2e_headset_out";
    static constexpr const char* kWebcamName = "Webcam";
    static constexpr const char* kWebcamSink = "tavrin_e2e_webcam_out";

    // The sound server ends at once, as a crash ends it; started again on the same socket.
    void kill_sound();
    bool start_sound();

private:
    bool start_display();
    bool start_window_manager();
    bool start_bus();

    std::optional<test::TempDir> folder_;
    std::filesystem::path root_;
    std::string problem_;
    std::string display_;
    std::string bus_address_;
    std::string pulse_server_;
    Child xvfb_;
    Child window_manager_;
    Child bus_;
    Child pulse_;
};

}  // namespace tavrin::e2e
