#include "support/fake_update_server.hpp"

#include <httplib.h>

#include <chrono>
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
        response.status = route.status;
        if (route.location) response.set_header("Location", *route.location);
        response.set_content(route.body, route.content_type);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake update server found no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FakeUpdateServer::~FakeUpdateServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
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

}  // namespace tavrin::test_support
