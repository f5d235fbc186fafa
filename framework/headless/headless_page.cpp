// A page in a headless window: what it was sent, and its command calls into the host.
#include <atomic>

#include "framework/url.hpp"
#include "headless_parts.hpp"

namespace fw::headless {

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

std::string HeadlessPage::origin() const { return fw::url::origin(url()); }

std::future<Result<Json>> HeadlessPage::invoke(const std::string& command, Json args) {
    auto reply = std::make_shared<std::promise<Result<Json>>>();
    // Only the first result reaches the promise; calling set_value a second time would throw
    // std::future_error.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = reply->get_future();
    // The origin is read from the page's address at call time, so a call made after set_url
    // carries the new origin.
    Invoke call{command, std::move(args), window_label_, origin(), Resolver([reply, answered](Result<Json> result) {
                    if (!answered->exchange(true)) reply->set_value(std::move(result));
                })};
    if (!host_) {
        // With no host the call is rejected through the same resolver, so the returned future
        // still completes.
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

// The predicate is checked again on each notification, so an event that arrived before this call
// returns true at once. It returns false on timeout, or if clear_events or set_url removed the
// event first.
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
    // The notification is sent after the lock is released, so woken waiters do not block on it
    // straight away.
    arrived_.notify_all();
}

void HeadlessPage::set_url(std::string url) {
    // A new document: what the old one received is gone with it.
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
    events_.clear();
}

}  // namespace fw::headless
