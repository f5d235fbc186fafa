#pragma once
// A line in which the dictation's requests are decided one at a time, in the order they
// arrived. A request takes a ticket where it arrives (never waiting, so the key handler on the
// main thread can), and whoever carries it out waits for its turn later, on a task.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace tavrin::dictation {

class RequestLine;

// A place in the line. Copies share the place; once the last copy is gone without its turn
// having been taken (a task dropped before it ran), the place is given up, so the line never
// waits for a request that will not come.
class Ticket {
public:
    Ticket() = default;
    std::uint64_t number() const;
    bool valid() const { return place_ != nullptr; }

private:
    friend class RequestLine;
    struct Place;
    std::shared_ptr<Place> place_;
};

// The turn of one request: the line moves on when it goes.
class Turn {
public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

private:
    friend class RequestLine;
    Turn(std::shared_ptr<RequestLine> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
    std::shared_ptr<RequestLine> line_;
    std::uint64_t number_ = 0;
};

class RequestLine : public std::enable_shared_from_this<RequestLine> {
public:
    Ticket arrive();
    // Blocks until every ticket taken before this one has had its turn or was given up. A
    // ticket already used, or none, takes a new place at the end.
    Turn wait_turn(Ticket ticket);
    // How many tickets were taken so far.
    std::uint64_t arrivals();

private:
    friend class Turn;
    friend struct Ticket::Place;
    // The turn of `number` is over, or its place was given up: the line moves on past it.
    void leave(std::uint64_t number);

    std::mutex mutex_;
    std::condition_variable moved_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    // Places given up before their turn came.
    std::set<std::uint64_t> given_up_;
};

}  // namespace tavrin::dictation
