/*
 * Serves tickets in the order arrive numbered them: wait_turn blocks until serving_ reaches a
 * ticket's number, and leave moves serving_ on when a Turn ends or an unused Place is destroyed,
 * skipping numbers given up earlier.
 */
#include "dictation/request_line.hpp"

#include <atomic>
#include <utility>

namespace tavrin::dictation {

struct Ticket::Place {
    Place(std::weak_ptr<RequestLine> owner, std::uint64_t place) : line(std::move(owner)), number(place) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        // A used place leaves through its Turn instead, so it never leaves twice; a line already
        // destroyed is skipped.
        if (used.load()) return;
        if (auto owner = line.lock()) owner->leave(number);
    }

    std::weak_ptr<RequestLine> line;
    const std::uint64_t number;
    std::atomic<bool> used{false};
};

std::uint64_t Ticket::number() const { return place_ ? place_->number : 0; }

Turn::Turn(Turn&& other) noexcept : line_(std::move(other.line_)), number_(other.number_) {}

Turn::~Turn() {
    if (line_) line_->leave(number_);
}

Ticket RequestLine::arrive() {
    std::lock_guard held(mutex_);
    Ticket ticket;
    ticket.place_ = std::make_shared<Ticket::Place>(weak_from_this(), next_++);
    return ticket;
}

Turn RequestLine::wait_turn(Ticket ticket) {
    // The exchange marks an unused ticket as taken, so its Place no longer gives the place up.
    if (!ticket.place_ || ticket.place_->used.exchange(true)) {
        ticket = arrive();
        ticket.place_->used.store(true);
    }
    const std::uint64_t number = ticket.place_->number;
    std::unique_lock held(mutex_);
    moved_.wait(held, [&] { return serving_ == number; });
    return Turn(shared_from_this(), number);
}

std::uint64_t RequestLine::arrivals() {
    std::lock_guard held(mutex_);
    return next_;
}

void RequestLine::leave(std::uint64_t number) {
    {
        std::lock_guard held(mutex_);
        if (number != serving_) {
            given_up_.insert(number);
            return;
        }
        ++serving_;
        while (given_up_.erase(serving_) > 0) ++serving_;
    }
    moved_.notify_all();
}

}  // namespace tavrin::dictation
