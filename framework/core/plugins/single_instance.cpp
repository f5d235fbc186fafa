// One running instance per user: the first process listens on a Unix socket; a later one
// connects, hands over its arguments and working directory as one JSON line and ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <thread>

#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "framework/plugins.hpp"
#include "../own_command_line.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

constexpr const char* kLogTarget = "fw::single_instance";
// A second launch sends one short line; anything longer is not one of ours.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// How long the listener waits for a connected client's line before giving up on it.
constexpr int kReadTimeoutMs = 2000;

std::string errno_text(int error) { return std::strerror(error); }

Result<sockaddr_un> socket_address(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socket.string();
    if (text.size() >= sizeof address.sun_path) return err("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A connected socket, or -1 with the connect error in `error`.
int connect_to(const std::filesystem::path& socket, int& error) {
    auto address = socket_address(socket);
    if (!address) {
        error = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string launch_message(const std::vector<std::string>& args, const std::string& cwd) {
    Json message = {{"args", args}, {"cwd", cwd}};
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}


std::string own_working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Reads one line from a client; none when it sent nothing usable in time.
std::optional<std::string> read_line(int fd) {
    std::string data;
    char buffer[4096];
    while (data.size() < kMaxMessageBytes) {
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, kReadTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (auto end = data.find('\n'); end != std::string::npos) return data.substr(0, end);
    }
    if (data.empty() || data.size() >= kMaxMessageBytes) return std::nullopt;
    return data;
}

class Listener {
public:
    Listener(std::filesystem::path path, int listen_fd, int wake_fd, std::weak_ptr<AppCore> core,
             SecondInstanceCallback callback)
        : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd), core_(std::move(core)),
          callback_(std::move(callback)) {
        struct stat info {};
        if (::stat(path_.c_str(), &info) == 0) {
            device_ = info.st_dev;
            inode_ = info.st_ino;
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~Listener() {
        std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
        ::close(wake_fd_);
        // Leaves no stale file behind, unless another instance has taken the name since.
        struct stat info {};
        if (::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
            ::unlink(path_.c_str());
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens at `path`; the error's errno tells a taken name (EADDRINUSE) apart.
    static Result<std::unique_ptr<Listener>> start(const std::filesystem::path& path, std::weak_ptr<AppCore> core,
                                                   SecondInstanceCallback callback, int& error) {
        error = 0;
        auto address = socket_address(path);
        if (!address) return err(address.error());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            return err("cannot create the single-instance socket: " + errno_text(error));
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0) {
            error = errno;
            ::close(fd);
            return err("cannot bind the single-instance socket " + path.string() + ": " + errno_text(error));
        }
        // Only this user may hand launches over.
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
        if (::listen(fd, 8) != 0) {
            error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return err("cannot listen on the single-instance socket: " + errno_text(error));
        }
        int wake = ::eventfd(0, EFD_CLOEXEC);
        if (wake < 0) {
            error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return err("cannot create the single-instance wake-up: " + errno_text(error));
        }
        return std::make_unique<Listener>(path, fd, wake, std::move(core), std::move(callback));
    }

private:
    void serve() {
        for (;;) {
            pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            int polled = ::poll(ready, 2, -1);
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0 || (ready[1].revents & POLLIN)) return;
            if (!(ready[0].revents & POLLIN)) continue;
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            auto line = read_line(client);
            ::close(client);
            if (line) deliver(*line);
        }
    }

    void deliver(const std::string& line) {
        Json message = Json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("args") ||
            !message["args"].is_array() || !message.contains("cwd") || !message["cwd"].is_string()) {
            log::warn(kLogTarget, "ignored a malformed second-launch message");
            return;
        }
        std::vector<std::string> args;
        for (const auto& arg : message["args"]) {
            if (arg.is_string()) args.push_back(arg.get<std::string>());
        }
        std::string cwd = message["cwd"].get<std::string>();
        auto core = core_.lock();
        if (!core) return;
        std::weak_ptr<AppCore> weak = core_;
        core->post([weak, callback = callback_, args = std::move(args), cwd = std::move(cwd)] {
            auto alive = weak.lock();
            if (!alive || !callback) return;
            AppHandle app(alive);
            (void)catch_panic([&] { callback(app, args, cwd); }, "main");
        });
    }

    std::filesystem::path path_;
    int listen_fd_;
    int wake_fd_;
    std::weak_ptr<AppCore> core_;
    SecondInstanceCallback callback_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::thread thread_;
};

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
    std::string name() const override { return "single-instance"; }

    Status init(AppHandle& app) override {
        const std::filesystem::path path = single_instance_socket_path(app.context().identifier);
        // A few tries cover two launches racing each other and a stale file left by a crash.
        for (int attempt = 0; attempt < 3; ++attempt) {
            int error = 0;
            int fd = connect_to(path, error);
            if (fd >= 0) {
                bool sent = send_all(fd, launch_message(detail::own_command_line(), own_working_directory()));
                ::close(fd);
                if (!sent) return err("cannot hand the launch over to the running instance");
                hand_over_and_end();
            }
            if (error == ECONNREFUSED) {
                // Nobody listens: a crashed instance left its socket file behind.
                struct stat info {};
                if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
            } else if (error != ENOENT) {
                return err("cannot reach the single-instance socket " + path.string() + ": " + errno_text(error));
            }
            auto listener = Listener::start(path, app.core(), callback_, error);
            if (listener) {
                listener_ = std::move(listener.value());
                return {};
            }
            if (error != EADDRINUSE) return err(listener.error());
        }
        return err("cannot claim the single-instance socket " + path.string());
    }

private:
    [[noreturn]] static void hand_over_and_end() {
        if (auto sink = log::sink()) sink->flush();
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }

    SecondInstanceCallback callback_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace

std::filesystem::path single_instance_socket_path(const std::string& identifier) {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path directory;
    if (runtime_dir && *runtime_dir) {
        directory = runtime_dir;
    } else {
        std::error_code ec;
        directory = std::filesystem::temp_directory_path(ec);
        if (ec) directory = "/tmp";
    }
    return directory / (identifier + ".sock");
}

bool notify_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                             const std::string& cwd) {
    int error = 0;
    int fd = connect_to(socket, error);
    if (fd < 0) return false;
    bool sent = send_all(fd, launch_message(args, cwd));
    ::close(fd);
    return sent;
}

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace fw::plugins
