/*
 * Follows the program's log on a background thread that rereads the whole log every few
 * milliseconds, looking for "window <label>: page loaded" lines from the offset after its last
 * match, and stamps each label with the time it was first seen. The constructor starts at the
 * log's current mark, so loads logged before it are not counted. Readers take the mutex to see the
 * stamps and the load order, and the destructor stops and joins the thread.
 */
#include "e2e/page_loads.hpp"

#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

constexpr const char* kLoadedPrefix = "window ";
constexpr const char* kLoadedSuffix = ": page loaded";
constexpr auto kLookEvery = std::chrono::milliseconds(4);

}  // namespace

PageLoads::PageLoads(TavrinProcess& app) : app_(app), from_(app.mark()) {
    thread_ = std::thread([this] { run(); });
}

PageLoads::~PageLoads() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void PageLoads::run() {
    while (!stop_) {
        look();
        std::this_thread::sleep_for(kLookEvery);
    }
}

void PageLoads::look() {
    const std::string log = app_.log();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> found;
    std::size_t end = from_;
    // Each match moves `end` just past it, so the next look starts after the last line found.
    for (auto at = log.find(kLoadedSuffix, from_); at != std::string::npos; at = log.find(kLoadedSuffix, at + 1)) {
        const auto line_start = log.rfind('\n', at);
        const auto label_start = log.find(kLoadedPrefix, line_start == std::string::npos ? 0 : line_start);
        if (label_start == std::string::npos || label_start > at) continue;
        found.push_back(log.substr(label_start + std::char_traits<char>::length(kLoadedPrefix),
                                   at - label_start - std::char_traits<char>::length(kLoadedPrefix)));
        end = at + 1;
    }
    std::lock_guard lock(mutex_);
    from_ = end;
    for (const auto& label : found) {
        // A label seen again keeps its first time and its first place in the order.
        if (loaded_.contains(label)) continue;
        loaded_[label] = now;
        order_.push_back(label);
    }
}

std::optional<std::chrono::steady_clock::time_point> PageLoads::loaded_at(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = loaded_.find(label);
    if (found == loaded_.end()) return std::nullopt;
    return found->second;
}

bool PageLoads::wait_loaded(const std::string& label, std::chrono::milliseconds timeout) const {
    return test::eventually([&] { return loaded_at(label).has_value(); }, timeout, kLookEvery);
}

std::vector<std::string> PageLoads::loaded() const {
    std::lock_guard lock(mutex_);
    return order_;
}

}  // namespace tavrin::e2e
