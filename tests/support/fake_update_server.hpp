#pragma once
// An update server on loopback: each path answers as set (status, body, a redirect), and
// every path asked for is recorded, so a test can tell what the updater fetched.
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

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requested_;
};

}  // namespace tavrin::test_support
