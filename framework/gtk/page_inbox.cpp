/*
 * Matches one window's waiting events against the page's single pending request. Whichever of the
 * two arrives second calls answer, which sends every waiting event as one batch, empties the queue
 * and gives up the request.
 */
#include "page_inbox.hpp"

#include "command_bridge.hpp"
#include "framework/log.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kLogTarget = "framework::gtk";

}  // namespace

void PageInbox::take_request(std::unique_ptr<PageReply> request) {
    request_ = std::move(request);
    if (!waiting_.empty()) answer();
}

void PageInbox::post(std::shared_ptr<const std::string> event) {
    // A full queue drops its oldest event and counts it, so the queue never grows past
    // kMaxWaitingEvents.
    if (waiting_.size() == kMaxWaitingEvents) {
        waiting_.pop_front();
        ++dropped_;
    }
    waiting_.push_back(std::move(event));
    if (request_) answer();
}

void PageInbox::clear() {
    request_.reset();
    waiting_.clear();
    dropped_ = 0;
}

void PageInbox::answer() {
    // The dropped count is logged once per answer and then reset, so each warning covers only the
    // events lost since the previous answer.
    if (dropped_) {
        log::warn(kLogTarget, "window {}: {} events dropped: the page did not take them in time", label_,
                  dropped_);
        dropped_ = 0;
    }
    const std::string batch = bridge::batch_text(waiting_);
    waiting_.clear();
    // Moved out first: the answer settles the page's promise, and the page asks again later.
    auto request = std::move(request_);
    request->send(batch);
}

}  // namespace fw::gtk
