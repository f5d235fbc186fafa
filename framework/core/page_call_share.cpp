/*
 * Counts places and queues for each window. take_place() wraps a call's resolver so that its reply
 * gives the place back through release(), and release() signals freed_ when a queued call can now
 * get a place. A window's entry is created on its first arrival and removed once nothing is being
 * answered or waiting.
 */
#include "page_call_share.hpp"

#include <utility>

#include "framework/log.hpp"

namespace fw::detail {
namespace {

constexpr const char* kLogTarget = "fw";

}  // namespace

PageCallShare::PageCallShare(PageCallLimits limits, FreedFn freed) : limits_(limits), freed_(std::move(freed)) {}

void PageCallShare::take_place(Window& window, Invoke& call) {
    ++window.answering;
    // The object must be owned by a shared_ptr; otherwise weak_from_this is empty and no place
    // would be given back. The weak pointer lets a reply that arrives after the share is destroyed
    // still be sent.
    std::weak_ptr<PageCallShare> weak = weak_from_this();
    // The reply is sent before the place frees, so a page never has more than its share out.
    call.resolver = Resolver([inner = std::move(call.resolver), weak, label = call.window_label](Result<Json> reply) {
        inner.reply(std::move(reply));
        if (auto share = weak.lock()) share->release(label);
    });
}

PageCallShare::Admission PageCallShare::arrive(Invoke& call) {
    std::lock_guard lock(mutex_);
    Window& window = windows_[call.window_label];
    // Requiring an empty queue keeps arrival order: a new call cannot overtake older waiting ones,
    // even when a place is free.
    if (window.answering < limits_.answered_at_once && window.waiting.empty()) {
        take_place(window, call);
        return Admission::Now;
    }
    if (window.waiting.size() < limits_.waiting) {
        window.waiting.push_back(std::move(call));
        return Admission::Later;
    }
    // Refusals are logged at the throttle's pace; held is the number of refusals suppressed since
    // the last logged line.
    if (auto held = refusals_.admit(RefusalThrottle::Clock::now())) {
        log::warn(kLogTarget, "refused calls of window `{}`: {} calls are waiting already ({} more refused since the last line)",
                  call.window_label, limits_.waiting, *held);
    }
    return Admission::Refused;
}

std::optional<Invoke> PageCallShare::take_next(const std::string& window_label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(window_label);
    if (found == windows_.end()) return std::nullopt;
    Window& window = found->second;
    // Gives nothing when the window's queue is empty or all its places are still taken.
    if (window.waiting.empty() || window.answering >= limits_.answered_at_once) return std::nullopt;
    Invoke call = std::move(window.waiting.front());
    window.waiting.pop_front();
    take_place(window, call);
    return call;
}

void PageCallShare::release(const std::string& window_label) {
    bool calls_wait = false;
    {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(window_label);
        if (found == windows_.end()) return;
        Window& window = found->second;
        --window.answering;
        calls_wait = !window.waiting.empty();
        // The entry is dropped once it is idle, so the map does not keep every window label ever
        // seen.
        if (window.answering == 0 && !calls_wait) windows_.erase(found);
    }
    // freed_ runs after the mutex is released, so it can call take_next() without deadlocking.
    if (calls_wait && freed_) freed_(window_label);
}

}  // namespace fw::detail
