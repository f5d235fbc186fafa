/*
 * Queues jobs under a mutex and wakes the GLib main context with one idle source per queued job.
 * Each source runs whatever job is at the front, not necessarily its own, which is how post_first
 * jumps the line. Sources hold a shared reference to the state, so they stay valid after the queue
 * is gone.
 */
#include "main_queue.hpp"

#include <glib.h>

#include "framework/panic.hpp"

namespace fw::gtk {
namespace {

using StateRef = std::shared_ptr<MainQueue::State>;

gboolean run_one(gpointer data) {
    auto& state = *static_cast<StateRef*>(data);
    std::function<void()> job;
    {
        std::lock_guard lock(state->mutex);
        // A source whose job was dropped by close finds the queue empty and does nothing.
        if (state->jobs.empty()) return G_SOURCE_REMOVE;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
    }
    (void)catch_panic(job, "main");
    return G_SOURCE_REMOVE;
}

void release_state(gpointer data) { delete static_cast<StateRef*>(data); }

}  // namespace

MainQueue::MainQueue() : state_(std::make_shared<State>()) {}

MainQueue::~MainQueue() { close(); }

void MainQueue::post(std::function<void()> job) { enqueue(std::move(job), false); }

void MainQueue::post_first(std::function<void()> job) { enqueue(std::move(job), true); }

void MainQueue::enqueue(std::function<void()> job, bool first) {
    std::function<void()> refused;  // destroyed outside the lock: its destructor may wake a waiter
    bool queued = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            refused = std::move(job);
        } else {
            if (first)
                state_->jobs.push_front(std::move(job));
            else
                state_->jobs.push_back(std::move(job));
            queued = true;
        }
    }
    if (queued) g_idle_add_full(G_PRIORITY_DEFAULT, run_one, new StateRef(state_), release_state);
}

void MainQueue::close() {
    // Dropped jobs are destroyed after the lock is released, since destroying a job may wake a
    // waiter.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->jobs);
    }
}

void MainQueue::open() {
    std::lock_guard lock(state_->mutex);
    state_->closed = false;
}

}  // namespace fw::gtk
