#pragma once
// An update server on loopback: each path answers as set (status, body, a redirect, a slow or
// stalled body, an announced length of its own), and every path asked for is recorded with
// the body bytes it was sent, so a test can tell what the updater fetched.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tavrin::test_support {

class FakeUpdateServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        std::string content_type = "application/octet-stream";
        std::optional<std::string> location;
        // The body in pieces of this size with a pause before each; zero: all at once.
        std::size_t piece_bytes = 0;
        std::chrono::milliseconds pause{0};
        // After this many body bytes nothing more comes until the server goes.
        std::optional<std::size_t> stall_after = std::nullopt;
        // The Content-Length to announce in place of the body's own.
        std::optional<std::uint64_t> announced_length = std::nullopt;
    };

    // Listens on 127.0.0.1 at a free port; every path answers 404 until set.
    FakeUpdateServer();
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    void set(const std::string& path, Route route);
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path) const;
    // The paths asked for, in order.
    std::vector<std::string> requested() const;
    // Body bytes handed to the connection for `path`, over all its requests.
    std::size_t bytes_sent(const std::string& path) const;

private:
    void serve(const std::string& path, const Route& route, void* response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requested_;
    std::map<std::string, std::size_t> sent_;
};

}  // namespace tavrin::test_support
