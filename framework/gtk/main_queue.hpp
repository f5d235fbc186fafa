#pragma once
// Jobs handed to the GLib main context from any thread, run there in the order posted.
//
// Each job gets an idle source of its own, so jobs keep running inside nested loops (a modal
// dialog) too. Jobs still queued when the loop has ended are dropped, and so are jobs posted
// after that: whoever waits on one sees a broken promise instead of waiting forever.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace fw::gtk {

class MainQueue {
public:
    MainQueue();
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void post(std::function<void()> job);
    // Runs before everything already queued (the loop's start job).
    void post_first(std::function<void()> job);
    // Drops what is queued; later posts are dropped until `open` is called.
    void close();
    void open();

    struct State {
        std::mutex mutex;
        std::deque<std::function<void()>> jobs;
        bool closed = false;
    };

private:
    void enqueue(std::function<void()> job, bool first);
    std::shared_ptr<State> state_;
};

}  // namespace fw::gtk
