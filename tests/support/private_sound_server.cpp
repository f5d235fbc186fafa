/*
 * Runs a pulseaudio process of a test's own from a script file written at construction, on a Unix
 * socket in the test's folder, and reaches it through the pactl and paplay programs. The
 * constructor sets PULSE_SERVER and the runtime and state paths for as long as the object lives.
 * start launches the child and polls pactl info until it answers; kill and the destructor drop the
 * child process.
 */
#include "support/private_sound_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/eventually.hpp"

namespace tavrin::test_support {
namespace {

using namespace std::chrono_literals;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

PrivateSoundServer::PrivateSoundServer(const std::filesystem::path& folder, std::vector<std::string> script)
    : folder_(folder), script_(folder / "own.pa") {
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::create_directories(folder_ / "state");
    const auto socket = folder_ / "native";
    // The unix:path form PULSE_SERVER takes, used both in this process's environment and on every
    // command line below.
    address_ = "unix:" + socket.string();
    std::ofstream file(script_);
    for (const auto& line : script) file << line << "\n";
    // Appended after the caller's lines; auth-anonymous=1 lets pactl and paplay connect without
    // the server's cookie.
    file << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n";
    server_env_ = std::make_unique<test::ScopedEnv>("PULSE_SERVER", address_);
    runtime_env_ = std::make_unique<test::ScopedEnv>("PULSE_RUNTIME_PATH", (folder_ / "runtime").string());
    state_env_ = std::make_unique<test::ScopedEnv>("PULSE_STATE_PATH", (folder_ / "state").string());
}

PrivateSoundServer::~PrivateSoundServer() { kill(); }

bool PrivateSoundServer::start() {
    // The server keeps its cookie and state under HOME; the case's folder holds them.
    test::ScopedEnv home("HOME", folder_.string());
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script_.string()});
    // Polls pactl info every 50 ms for up to 20 s, and returns false when the server never
    // answered.
    return test::eventually([this] { return answering(); }, 20s, 50ms);
}

void PrivateSoundServer::kill() { process_.reset(); }

bool PrivateSoundServer::answering() const { return pactl("info").has_value(); }

std::optional<std::string> PrivateSoundServer::pactl(const std::string& arguments) const {
    const std::string command = "PULSE_SERVER=" + quoted(address_) + " pactl " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    // A non-zero exit status counts as failure even when the command printed output.
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool PrivateSoundServer::play(const std::filesystem::path& wav, const std::string& sink) const {
    const std::string command = "PULSE_SERVER=" + quoted(address_) + " paplay --device=" + quoted(sink) + " " +
                                quoted(wav.string()) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace tavrin::test_support
