// A page in a headless window: what it was sent, and its command calls into the host.
#include <algorithm>
#include <atomic>
#include <cctype>

#include "headless_parts.hpp"

namespace fw::headless {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string url_origin(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || url.compare(colon + 1, 2, "//") != 0) return "null";
    const std::string scheme = lower(url.substr(0, colon));
    const auto start = colon + 3;
    const auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return "null";

    std::string host = authority;
    std::string port;
    // A bracketed IPv6 host keeps its colons.
    const auto host_end = authority.front() == '[' ? authority.find(']') : std::string::npos;
    const auto port_colon = authority.find(':', host_end == std::string::npos ? 0 : host_end);
    if (port_colon != std::string::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    host = lower(host);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string initial_page_url(const WebviewUrl& url, const std::string& app_origin) {
    if (url.kind == WebviewUrl::Kind::External) return url.value;
    std::string path = url.value;
    path.erase(0, path.find_first_not_of('/'));
    return app_origin + "/" + path;
}

HeadlessPage::HeadlessPage(std::string window_label, std::string url, BackendHost* host)
    : window_label_(std::move(window_label)), host_(host), url_(std::move(url)) {}

std::string HeadlessPage::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

std::string HeadlessPage::origin() const { return url_origin(url()); }

std::future<Result<Json>> HeadlessPage::invoke(const std::string& command, Json args) {
    auto reply = std::make_shared<std::promise<Result<Json>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = reply->get_future();
    Invoke call{command, std::move(args), window_label_, origin(), Resolver([reply, answered](Result<Json> result) {
                    if (!answered->exchange(true)) reply->set_value(std::move(result));
                })};
    if (!host_) {
        call.resolver.reject("no application is attached to this page");
        return future;
    }
    host_->page_invoke(std::move(call));
    return future;
}

std::vector<ReceivedEvent> HeadlessPage::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<ReceivedEvent> HeadlessPage::events_named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedEvent> named;
    for (const auto& received : events_) {
        if (received.event == event) named.push_back(received);
    }
    return named;
}

void HeadlessPage::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool HeadlessPage::wait_for_event(const std::string& event, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        return std::any_of(events_.begin(), events_.end(),
                           [&](const auto& received) { return received.event == event; });
    });
}

void HeadlessPage::deliver(const std::string& event, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload});
    }
    arrived_.notify_all();
}

void HeadlessPage::set_url(std::string url) {
    // A new document: what the old one received is gone with it.
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
    events_.clear();
}

}  // namespace fw::headless
