// One running instance per user: the first process listens on a Unix socket in a folder only
// the user can reach; a later one checks that the listener is the same user, hands over its
// arguments and working directory as one JSON line, waits for the "ok" line and ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <deque>
#include <thread>

#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "framework/plugins.hpp"
#include "framework/termination.hpp"
#include "framework/refusal_throttle.hpp"
#include "../own_command_line.hpp"
#include "plugin_support.hpp"

namespace fw::plugins {
namespace {

constexpr const char* kLogTarget = "fw::single_instance";
// A second launch sends one short line; anything longer is not one of ours.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// How long one client may take to send its line; a slow or silent one is dropped after it.
constexpr auto kClientLimit = std::chrono::milliseconds(1000);
// Clients served at once; a newcomer beyond it pushes out the oldest.
constexpr std::size_t kMaxClients = 16;
// How long a second launch waits for the running instance to take its launch.
constexpr int kAckTimeoutMs = 3000;
constexpr std::string_view kAck = "ok\n";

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

// The user the listening process ran as when it began to listen.
std::optional<uid_t> peer_uid(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return std::nullopt;
    return peer.uid;
}

// Waits for the listener's "ok" line.
bool acknowledged(int fd) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
    while (reply.size() < kAck.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[8];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.starts_with(kAck);
}

// Hands a launch to the listener at the other end of `fd`, never to another user's process.
Status hand_over(int fd, const std::filesystem::path& socket, const std::string& message) {
    auto uid = peer_uid(fd);
    if (!uid) return err("cannot tell who listens on the single-instance socket " + socket.string());
    if (*uid != ::geteuid()) {
        return err("the single-instance socket " + socket.string() + " is held by another user (uid " +
                   std::to_string(*uid) + "); the launch was not handed over");
    }
    if (!send_all(fd, message)) return err("cannot hand the launch over to the running instance");
    if (!acknowledged(fd)) return err("the running instance did not acknowledge the launch");
    return {};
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
        // A process ended by its signal watcher while stuck leaves no socket for the next
        // launch to hand over to.
        at_forced_end([path = path_, device = device_, inode = inode_] {
            struct stat now {};
            if (::stat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) ::unlink(path.c_str());
        });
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
        if (!address) return address.failure();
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
        if (::listen(fd, SOMAXCONN) != 0) {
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
    struct Client {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::string data;
    };

    void serve() {
        std::deque<Client> clients;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            while (!clients.empty()) {
                auto late =
                    std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.deadline <= now; });
                if (late == clients.end()) break;
                ::close(late->fd);
                clients.erase(late);
            }
            int timeout = -1;
            for (const auto& client : clients) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count() + 1;
                if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
            }

            std::vector<pollfd> ready = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            for (const auto& client : clients) ready.push_back({client.fd, POLLIN, 0});
            int polled = ::poll(ready.data(), ready.size(), timeout);
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0 || (ready[1].revents & POLLIN)) break;

            // Clients first, so that the indices still match `ready`.
            for (std::size_t i = clients.size(); i-- > 0;) {
                if (!ready[i + 2].revents) continue;
                if (!read_from(clients[i])) {
                    ::close(clients[i].fd);
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (ready[0].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) continue;
                if (clients.size() >= kMaxClients) {
                    ::close(clients.front().fd);
                    clients.pop_front();
                }
                clients.push_back({fd, std::chrono::steady_clock::now() + kClientLimit, {}});
            }
        }
        for (const auto& client : clients) ::close(client.fd);
    }

    // Reads what the client sent; false once it is done with (answered, gone or misbehaving).
    bool read_from(Client& client) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) return false;
            client.data.append(buffer, static_cast<std::size_t>(n));
            if (auto end = client.data.find('\n'); end != std::string::npos) {
                if (deliver(client.data.substr(0, end)))
                    (void)!::send(client.fd, kAck.data(), kAck.size(), MSG_NOSIGNAL);
                return false;
            }
            if (client.data.size() >= kMaxMessageBytes) return false;
        }
    }

    // Queues the launch for the main thread; false when the message is not one.
    bool deliver(const std::string& line) {
        Json message = Json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("args") ||
            !message["args"].is_array() || !message.contains("cwd") || !message["cwd"].is_string()) {
            log_refusal();
            return false;
        }
        std::vector<std::string> args;
        for (const auto& arg : message["args"]) {
            if (arg.is_string()) args.push_back(arg.get<std::string>());
        }
        std::string cwd = message["cwd"].get<std::string>();
        auto core = core_.lock();
        if (!core) return false;
        std::weak_ptr<AppCore> weak = core_;
        core->post([weak, callback = callback_, args = std::move(args), cwd = std::move(cwd)] {
            auto alive = weak.lock();
            if (!alive || !callback) return;
            AppHandle app(alive);
            (void)catch_panic([&] { callback(app, args, cwd); }, "main");
        });
        return true;
    }

    // Anyone of this user can connect, as often as they like: one line per burst.
    void log_refusal() {
        const auto held = refusals_.admit(RefusalThrottle::Clock::now());
        if (!held) return;
        if (*held) {
            log::warn(kLogTarget, "ignored a malformed second-launch message; {} more ignored since the last line",
                      *held);
        } else {
            log::warn(kLogTarget, "ignored a malformed second-launch message");
        }
    }

    std::filesystem::path path_;
    int listen_fd_;
    int wake_fd_;
    std::weak_ptr<AppCore> core_;
    SecondInstanceCallback callback_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    RefusalThrottle refusals_;  // the serving thread's
    std::thread thread_;
};

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
    std::string name() const override { return "single-instance"; }

    Status init(AppHandle& app) override {
        const std::filesystem::path path = single_instance_socket_path(app.context().identifier);
        if (auto folder = claim_private_folder(path.parent_path()); !folder) return folder;
        // A few tries cover two launches racing each other and a stale file left by a crash.
        for (int attempt = 0; attempt < 3; ++attempt) {
            int error = 0;
            int fd = connect_to(path, error);
            if (fd >= 0) {
                auto handed = hand_over(fd, path, launch_message(detail::own_command_line(), own_working_directory()));
                ::close(fd);
                if (!handed) return handed;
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
            if (error != EADDRINUSE) return listener.failure();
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
    auto absolute_env = [](const char* name) -> std::optional<std::filesystem::path> {
        const char* value = std::getenv(name);
        if (!value || !*value || !std::filesystem::path(value).is_absolute()) return std::nullopt;
        return std::filesystem::path(value);
    };
    // The runtime folder counts only when it is the user's alone.
    if (auto runtime_dir = absolute_env("XDG_RUNTIME_DIR")) {
        struct stat info {};
        if (::lstat(runtime_dir->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
            return *runtime_dir / (identifier + ".sock");
        }
    }
    // Else a folder of the user's own cache folder, never a name in a shared folder.
    std::filesystem::path cache;
    if (auto xdg_cache = absolute_env("XDG_CACHE_HOME")) {
        cache = *xdg_cache;
    } else if (auto home = absolute_env("HOME")) {
        cache = *home / ".cache";
    } else {
        // No home at all: a per-user name, which claim_private_folder checks before use.
        std::error_code ec;
        cache = std::filesystem::temp_directory_path(ec);
        if (ec) cache = "/tmp";
        return cache / (identifier + "-" + std::to_string(::geteuid())) / "instance.sock";
    }
    return cache / identifier / "instance.sock";
}

Status claim_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return err("cannot create the folder " + partial.string() + ": " + errno_text(errno));
        }
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return err("cannot check the folder " + folder.string() + ": " + errno_text(errno));
    if (!S_ISDIR(info.st_mode)) return err("the folder " + folder.string() + " is not a folder");
    if (info.st_uid != ::geteuid()) {
        return err("the folder " + folder.string() + " belongs to another user (uid " + std::to_string(info.st_uid) +
                   ")");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(folder.c_str(), S_IRWXU) != 0) {
        return err("cannot make the folder " + folder.string() + " private: " + errno_text(errno));
    }
    return {};
}

bool notify_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                             const std::string& cwd) {
    int error = 0;
    int fd = connect_to(socket, error);
    if (fd < 0) return false;
    const bool handed = hand_over(fd, socket, launch_message(args, cwd)).ok();
    ::close(fd);
    return handed;
}

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace fw::plugins
