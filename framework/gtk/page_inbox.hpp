#pragma once
// The events on their way to one document's bridge, and the bridge's request for them.
//
// The bridge keeps one request waiting at the native side; an event answers it at once, or
// waits here for the bridge's next request, and one answer carries everything that waited. So an
// event costs the page the settling of a promise, never a script of its own to compile and run.
// Main thread only.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "page_reply.hpp"

namespace fw::gtk {

class PageInbox {
public:
    // Events held for a bridge that stopped asking (a page busy for a long time); beyond this the
    // oldest go, and the next answer's log line says how many.
    static constexpr std::size_t kMaxWaitingEvents = 4096;

    explicit PageInbox(std::string label) : label_(std::move(label)) {}

    // The bridge asks for what comes next: answered at once when events wait, else kept (a
    // request kept before it is let go of).
    void take_request(std::unique_ptr<PageReply> request);
    // One event as the bridge reads it (bridge::event_text), shared by every window it goes to.
    void post(std::shared_ptr<const std::string> event);
    // A new document (or none): what waited was for the old one.
    void clear();

private:
    void answer();

    const std::string label_;
    std::unique_ptr<PageReply> request_;
    std::deque<std::shared_ptr<const std::string>> waiting_;
    std::size_t dropped_ = 0;
};

}  // namespace fw::gtk
