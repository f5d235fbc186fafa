#include "e2e/desktop_session.hpp"

#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "e2e/x_client.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"

namespace tavrin::e2e {
namespace fs = std::filesystem;

namespace {

bool write_whole_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        problem = std::string("cannot read the loopback flags: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            problem = std::string("cannot bring loopback up: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    return problem;
}

// How long each part of the desktop has to come up: long enough for a machine at twice its
// cores' load, where a start that takes a second on a quiet one takes many.
constexpr std::chrono::seconds kStartDeadline{90};

// "within 90 s (gave up after 90.2 s)": what a wait that ended tells of itself.
std::string waited(std::chrono::steady_clock::time_point since) {
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    char text[96];
    std::snprintf(text, sizeof text, "within %lld s (gave up after %.1f s)",
                  static_cast<long long>(kStartDeadline.count()), took);
    return text;
}

// Reads one line from `fd` within the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 50) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

bool window_manager_running(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    const bool found =
        WindowProperty(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).count() == 1;
    XCloseDisplay(display);
    return found;
}

// Holds the machine-wide turn to start an X server. Servers started at the same moment by other
// processes (the other shards, the benchmark) each take display 0 in a network of their own, and
// an X server compiles its keymap into a file named after its display number: two at once read
// each other's half-written keymap and fail.
class StartTurn {
public:
    StartTurn()
        : fd_(::open((fs::temp_directory_path() / "tavrin-e2e-x-start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0600)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    ~StartTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    StartTurn(const StartTurn&) = delete;
    StartTurn& operator=(const StartTurn&) = delete;

private:
    int fd_;
};

}  // namespace

std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the privilege, a user namespace of its own grants it.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("no network namespace: ") + std::strerror(errno);
        }
        write_whole_file("/proc/self/setgroups", "deny");
        write_whole_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
        write_whole_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    }
    return loopback_up();
}

DesktopSession::DesktopSession() {
    try {
        folder_.emplace("tavrin-e2e");
    } catch (const std::exception&) {
        problem_ = "no temporary folder";
        return;
    }
    root_ = folder_->path();
    fs::create_directories(root_ / "home");
    // A display that does not come up is started again; the message keeps what each attempt
    // waited for and what the server and the window manager said.
    bool display_up = false;
    std::string attempts;
    for (int attempt = 1; attempt <= 3 && !display_up; ++attempt) {
        if (attempt > 1) {
            window_manager_.stop();
            xvfb_.stop();
        }
        const StartTurn turn;
        display_up = start_display() && start_window_manager();
        if (!display_up) {
            if (!attempts.empty()) attempts += " | ";
            attempts += "attempt " + std::to_string(attempt) + ": " + problem_;
        }
    }
    if (!display_up) {
        problem_ = attempts;
        return;
    }
    problem_.clear();
    if (start_bus()) start_sound();
}

DesktopSession::~DesktopSession() {
    pulse_.stop();
    bus_.stop();
    window_manager_.stop();
    xvfb_.stop();
}

Environment DesktopSession::environment() const {
    Environment environment;
    // WebKit's compositing switch only when the caller sets it (the benchmark, to measure WebKit's
    // own drawing beside the program's); the test command does not.
    for (const char* kept :
         {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG", "LC_ALL", "TMPDIR", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        if (const char* value = std::getenv(kept)) environment[kept] = value;
    }
    if (!environment.contains("ASAN_OPTIONS")) environment["ASAN_OPTIONS"] = "detect_leaks=0";
    environment["DISPLAY"] = display_;
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    environment["PULSE_SERVER"] = pulse_server_;
    environment["PULSE_RUNTIME_PATH"] = (root_ / "pulse" / "runtime").string();
    environment["PULSE_STATE_PATH"] = (root_ / "pulse" / "state").string();
    environment["HOME"] = (root_ / "home").string();
    environment["NO_AT_BRIDGE"] = "1";
    // The GL driver's shader cache is the machine's, not a case's fresh home: as on a user's
    // desktop, every start after the first finds its shaders compiled.
    environment["MESA_SHADER_CACHE_DIR"] = (root_ / "shader-cache").string();
    environment["no_proxy"] = environment["NO_PROXY"] = "127.0.0.1,localhost";
    return environment;
}

bool DesktopSession::start_display() {
    // Only the abstract socket, which belongs to this network namespace: with -displayfd every
    // private namespace finds display 0 free, and a socket file in /tmp/.X11-unix would be taken
    // over by another run's server (its clients then hang or fail to open the display).
    // No reset when the last client leaves: a reset closes every connection still being set up,
    // so a window manager connecting just as a look at the display (window_manager_running)
    // closes its own finds the display gone ("Failed to open the display").
    xvfb_ = Child({.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-nolisten",
                            "unix", "-noreset"},
                   .environment = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}},
                   .errors = root_ / "xvfb.log",
                   .pipe_output = true});
    const auto started = std::chrono::steady_clock::now();
    const std::string number = read_line(xvfb_.output_fd(), kStartDeadline);
    if (number.empty()) {
        problem_ = "Xvfb did not report its display " + waited(started) + "; the X server " +
                   (xvfb_.running() ? "runs" : "has ended") + ": " + test::read_file(root_ / "xvfb.log");
        return false;
    }
    display_ = ":" + number;
    return true;
}

bool DesktopSession::start_window_manager() {
    Environment environment = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                               {"DISPLAY", display_},
                               {"HOME", (root_ / "home").string()}};
    window_manager_ = Child({.argv = {"openbox", "--sm-disable"},
                             .environment = environment,
                             .output = root_ / "openbox.out",
                             .errors = root_ / "openbox.log"});
    const auto started = std::chrono::steady_clock::now();
    if (!test::eventually([&] { return window_manager_running(display_) || !window_manager_.running(); },
                          kStartDeadline, kAskOthersEvery) ||
        !window_manager_.running()) {
        const auto code = window_manager_.exit_code();
        problem_ = "openbox did not take the screen of " + display_ + " (" +
                   (code ? "ended with " + std::to_string(*code)
                         : "no window manager check on the root window " + waited(started)) +
                   "): " + test::read_file(root_ / "openbox.log") + test::read_file(root_ / "openbox.out") +
                   "; the X server " + (xvfb_.running() ? "runs" : "has ended") + ": " +
                   test::read_file(root_ / "xvfb.log");
        return false;
    }
    return true;
}

bool DesktopSession::start_bus() {
    const fs::path socket = root_ / "bus";
    bus_address_ = "unix:path=" + socket.string();
    // A session bus without service folders: nothing is started behind the suite's back (the
    // accessibility bus, for one), so every process here is one the suite started.
    write_whole_file(root_ / "bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>" +
                         bus_address_ +
                         "</listen>"
                         "<auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = Child({.argv = {"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                  .environment = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                  {"HOME", (root_ / "home").string()}},
                  .errors = root_ / "dbus.log"});
    const auto started = std::chrono::steady_clock::now();
    if (!test::eventually([&] { return fs::exists(socket) || !bus_.running(); }, kStartDeadline, kAskOthersEvery) ||
        !bus_.running()) {
        problem_ = std::string("dbus-daemon did not start (") +
                   (bus_.running() ? "no socket " + socket.string() + " " + waited(started) : "it ended") +
                   "): " + test::read_file(root_ / "dbus.log");
        return false;
    }
    return true;
}

void DesktopSession::kill_sound() {
    if (pulse_.pid() <= 0 || !pulse_.running()) return;
    ::kill(pulse_.pid(), SIGKILL);
    (void)pulse_.wait_exit(10s);
}

bool DesktopSession::start_sound() {
    const fs::path dir = root_ / "pulse";
    fs::create_directories(dir / "runtime");
    fs::create_directories(dir / "state");
    pulse_server_ = "unix:" + (dir / "native").string();
    write_whole_file(dir / "e2e.pa", std::string("load-module module-null-sink sink_name=") + kSinkName +
                                         " rate=48000 channels=2\n"
                                         "load-module module-null-sink sink_name=" + kHeadsetSink +
                                         " rate=48000 channels=1\n"
                                         "load-module module-remap-source source_name=tavrin_e2e_headset master=" +
                                         kHeadsetSink + ".monitor source_properties=device.description=" +
                                         kHeadsetName + "\n" + "load-module module-null-sink sink_name=" +
                                         kWebcamSink + " rate=16000 channels=1\n" +
                                         "load-module module-remap-source source_name=tavrin_e2e_webcam master=" +
                                         kWebcamSink + ".monitor source_properties=device.description=" +
                                         kWebcamName + "\n" +
                                         "load-module module-native-protocol-unix socket=" +
                                         (dir / "native").string() +
                                         " auth-anonymous=1\n"
                                         "set-default-sink " +
                                         kSinkName + "\n" + "set-default-source " + kSinkName + ".monitor\n");
    Environment environment = this->environment();
    environment["HOME"] = dir.string();
    pulse_ =
        Child({.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (dir / "e2e.pa").string()},
               .environment = environment,
               .output = dir / "pulseaudio.out",
               .errors = dir / "pulseaudio.log"});
    const auto started = std::chrono::steady_clock::now();
    const bool ready = test::eventually(
        [&] {
            return !pulse_.running() || run_to_end({"pactl", "info"}, this->environment(), 20s) == 0;
        },
        kStartDeadline, kAskOthersEvery);
    if (!ready || !pulse_.running()) {
        problem_ = std::string("pulseaudio did not start (") +
                   (pulse_.running() ? "no answer to pactl info " + waited(started) : "it ended") +
                   "): " + test::read_file(dir / "pulseaudio.log");
        return false;
    }
    return true;
}

}  // namespace tavrin::e2e
