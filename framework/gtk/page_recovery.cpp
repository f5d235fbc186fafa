#include "page_recovery.hpp"

#include <algorithm>

namespace fw::gtk {

std::chrono::milliseconds ProcessEnds::record(Clock::time_point now) {
    // A page that has stayed up longer than the longest wait starts over with the short one.
    if (last_end_ && now - *last_end_ >= std::max<Clock::duration>(kWindow, backoff_.later)) backoffs_ = 0;
    last_end_ = now;
    while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
    ends_.push_back(now);
    if (ends_.size() <= kEndsBeforeBackingOff) return std::chrono::milliseconds::zero();
    // Counted afresh after the wait: the ends before it do not make the next one wait too.
    ends_.clear();
    return backoffs_++ == 0 ? backoff_.first : backoff_.later;
}

}  // namespace fw::gtk
