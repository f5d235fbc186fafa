#pragma once
// Each window's page gets a fair share of the answering: at most `answered_at_once` of its calls
// are being answered at a time, the next `waiting` wait for a place in arrival order, and any
// beyond are refused at once with a reason. So a page that calls in a loop holds no more than its
// share of the task runtime, and the other windows' calls and the program's own work go on.
//
// Threads: arrive() and take_next() on the main thread. A call's reply, from any thread, frees
// its place and, when calls of that window wait, tells `freed` (never from inside arrive()).
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/commands.hpp"
#include "framework/refusal_throttle.hpp"

namespace fw::detail {

struct PageCallLimits {
    std::size_t answered_at_once = 6;
    std::size_t waiting = 64;
};

class PageCallShare : public std::enable_shared_from_this<PageCallShare> {
public:
    using FreedFn = std::function<void(const std::string& window_label)>;
    enum class Admission { Now, Later, Refused };

    PageCallShare(PageCallLimits limits, FreedFn freed);

    // Now: answer the call; its resolver now frees the place when it replies. Later: the call
    // was taken and comes back from take_next(). Refused: the caller answers it with
    // command_refused_text().
    Admission arrive(Invoke& call);
    // The window's oldest waiting call once it has a place, its resolver bound to the place.
    std::optional<Invoke> take_next(const std::string& window_label);

private:
    struct Window {
        std::size_t answering = 0;
        std::deque<Invoke> waiting;
    };
    void take_place(Window& window, Invoke& call);
    void release(const std::string& window_label);

    const PageCallLimits limits_;
    const FreedFn freed_;
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
    RefusalThrottle refusals_;
};

}  // namespace fw::detail
