#pragma once
// An unbounded queue with many senders and one receiver. Sends never block (the audio
// callback sends on it); the receiver sees the end once every sender is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::audio {

// The text of a send whose receiver is gone.
inline constexpr const char* kChannelClosedText = "sending on a closed channel";

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool receiver_waiting = false;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        state_->changed.notify_all();
        return true;
    }

    // For tests: waits (real time, bounded) until the receiver waits on an empty queue, that is
    // until everything sent so far has been taken and handled.
    bool wait_receiver_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [this] {
            return !state_->receiver_alive || (state_->receiver_waiting && state_->queue.empty());
        });
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->changed.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next value; none once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->receiver_waiting = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
        state_->receiver_waiting = false;
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    enum class Wait { Received, TimedOut, Closed };
    // As recv, waiting at most `timeout` of real time; `out` is set only when Received.
    Wait recv_for(std::chrono::milliseconds timeout, T& out) {
        if (!state_) return Wait::Closed;
        std::unique_lock lock(state_->mutex);
        state_->receiver_waiting = true;
        state_->changed.notify_all();
        const bool ready =
            state_->changed.wait_for(lock, timeout, [this] { return !state_->queue.empty() || state_->senders == 0; });
        state_->receiver_waiting = false;
        if (!ready) return Wait::TimedOut;
        if (state_->queue.empty()) return Wait::Closed;
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return Wait::Received;
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
            state_->changed.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrin::audio
