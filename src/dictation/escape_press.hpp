#pragma once
// The first Escape press of a double Escape and the time-out that forgets it. Kept by the
// decider; the flow's steps that give Escape back forget the press through it.
#include <atomic>
#include <mutex>
#include <optional>

#include "framework/runtime.hpp"

namespace tavrin::dictation {

class EscapePress {
public:
    // A first press was seen; a second one within its time-out cancels.
    bool first_seen() const { return first_.load(); }
    void note_first() { first_.store(true); }
    // Keeps the time-out that forgets the first press; true when an earlier one was aborted.
    bool keep_timeout(fw::TaskHandle timeout);
    // The time-out kept now, left where it is.
    std::optional<fw::TaskHandle> kept_timeout() const;
    // The time-out has run out: the press is forgotten.
    void expired() { first_.store(false); }
    // Forgets a first press: the flag cleared and its time-out aborted (it must not clear a
    // flag that a later first press sets).
    void forget();

private:
    std::atomic<bool> first_{false};
    mutable std::mutex timeout_mutex_;
    std::optional<fw::TaskHandle> timeout_;
};

}  // namespace tavrin::dictation
