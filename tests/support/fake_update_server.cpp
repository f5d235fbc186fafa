/*
 * Serves every GET from a route table held under one mutex, on a cpp-httplib server running on its
 * own thread. The handler records the path and copies the matching route under the lock, then
 * serves it outside the lock, so a slow or stalled body never blocks set(), requested() or
 * bytes_sent(). The constructor waits up to five seconds for the server to run.
 */
#include "support/eventually.hpp"
#include "support/fake_update_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace tavrin::test_support {
FakeUpdateServer::FakeUpdateServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        Route route;
        route.status = 404;
        route.body = "not found";
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(request.path);
            if (auto found = routes_.find(request.path); found != routes_.end()) route = found->second;
        }
        serve(request.path, route, &response);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A port of zero or below means binding failed, and the constructor throws before any thread
    // starts.
    if (port_ <= 0) throw std::runtime_error("the fake update server found no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    (void)tavrin::test::eventually([&] { return server_->is_running(); }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(10));
}

FakeUpdateServer::~FakeUpdateServer() {
    // Set before stop(): the wait loop of a stalled content provider ends only once this is true.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeUpdateServer::serve(const std::string& path, const Route& route, void* raw) {
    auto& response = *static_cast<httplib::Response*>(raw);
    response.status = route.status;
    if (route.location) response.set_header("Location", *route.location);
    // A route with no pieces, no stall and no announced length goes out in one set_content, and
    // its whole body counts as sent at once.
    const bool plain = route.piece_bytes == 0 && !route.stall_after && !route.announced_length;
    if (plain) {
        response.set_content(route.body, route.content_type);
        std::lock_guard lock(mutex_);
        sent_[path] += route.body.size();
        return;
    }
    // The announced length changes only the header. For example, a 100-byte body announced as 200
    // sends 100 bytes, then stalls at offset 100.
    const std::size_t length = route.announced_length.value_or(route.body.size());
    response.set_content_provider(
        length, route.content_type, [this, path, route](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The bytes stop at the body size, or at stall_after when that is smaller; body 1000
            // with stall_after 400 gives 400.
            const std::size_t end = std::min(route.body.size(), route.stall_after.value_or(route.body.size()));
            if (offset >= end) {
                // Silence on an open connection, until the test is over.
                while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }
            if (route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
            // With piece_bytes 300 and end 400, the pieces are 300 then 100; zero sends all that
            // is left.
            const std::size_t piece = std::min(route.piece_bytes ? route.piece_bytes : end - offset, end - offset);
            if (!sink.write(route.body.data() + offset, piece)) return false;
            std::lock_guard lock(mutex_);
            // Only bytes the sink accepted are counted, so bytes_sent shows how far a stalled or
            // cut transfer got.
            sent_[path] += piece;
            return true;
        });
}

void FakeUpdateServer::set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::string FakeUpdateServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FakeUpdateServer::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::size_t FakeUpdateServer::bytes_sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = sent_.find(path);
    return found == sent_.end() ? 0 : found->second;
}

}  // namespace tavrin::test_support
