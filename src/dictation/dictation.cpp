#include "dictation/dictation.hpp"

#include <utility>

namespace tavrin::dictation {

void DictationSession::own(fw::TaskHandle task) {
    {
        std::lock_guard held(tasks_mutex_);
        if (!ended_.load()) {
            // Finished tasks are forgotten, so a long dictation keeps only what still runs.
            std::erase_if(tasks_, [](const fw::TaskHandle& kept) { return kept.is_finished(); });
            tasks_.push_back(std::move(task));
            return;
        }
    }
    task.abort();
}

void DictationSession::end() {
    std::vector<fw::TaskHandle> tasks;
    {
        std::lock_guard held(tasks_mutex_);
        if (ended_.exchange(true)) return;
        tasks.swap(tasks_);
    }
    for (const auto& task : tasks) task.abort();
}

Session Dictations::begin(const Lock&) {
    if (latest_session_) latest_session_->end();
    latest_session_ = std::make_shared<DictationSession>(latest_.load() + 1);
    latest_.store(latest_session_->number());
    return latest_session_;
}

Session Dictations::live(const Lock&) const {
    return latest_session_ && !latest_session_->ended() ? latest_session_ : nullptr;
}

void Dictations::end(const Lock&, DictationSession& session) { session.end(); }

bool Dictations::is_live(const Lock&, const DictationSession& session) const { return !session.ended(); }

bool Dictations::commit_paste(const Lock&, DictationSession& session) {
    if (session.ended()) return false;
    session.paste_committed_.store(true);
    return true;
}

std::uint64_t Dictations::note_toast_shown() {
    const std::uint64_t number = latest_.load();
    toast_shown_for_.store(number);
    return number;
}

bool Dictations::toast_hide_allowed(std::uint64_t number) const { return toast_shown_for_.load() <= number; }

bool Dictations::claim_start() {
    auto request = start_request_.lock();
    if (!request || request.value()->in_flight) return false;
    *request.value() = StartRequest{true, false};
    return true;
}

bool Dictations::finish_start() {
    auto request = start_request_.lock();
    if (!request) return false;
    return std::exchange(*request.value(), StartRequest{}).stop_requested;
}

}  // namespace tavrin::dictation
