// Notifications, start at login, yes/no dialogs and the URL launcher, all in memory.
#include "headless_parts.hpp"

namespace fw::headless {

Status HeadlessBackend::Desktop::show(const std::string& title, const std::string& body) {
    if (auto injected = owner_->faults_.take("notification.show", title)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    notifications_.push_back({title, body});
    owner_->oplog_.record("notification.show " + title);
    return {};
}

Result<bool> HeadlessBackend::Desktop::is_enabled() {
    if (auto injected = owner_->faults_.take("autostart.is_enabled")) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    owner_->oplog_.record("autostart.is_enabled");
    return autostart_;
}

Status HeadlessBackend::Desktop::enable() {
    if (auto injected = owner_->faults_.take("autostart.enable")) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    autostart_ = true;
    owner_->oplog_.record("autostart.enable");
    return {};
}

Status HeadlessBackend::Desktop::disable() {
    if (auto injected = owner_->faults_.take("autostart.disable")) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    autostart_ = false;
    owner_->oplog_.record("autostart.disable");
    return {};
}

Result<bool> HeadlessBackend::Desktop::ask(const Question& question) {
    const std::string& title = question.title;
    if (auto injected = owner_->faults_.take("dialog.ask", title)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    questions_.push_back(question);
    bool yes = true;
    if (!answers_.empty()) {
        yes = answers_.front();
        answers_.pop_front();
    }
    owner_->oplog_.record("dialog.ask " + title);
    return yes;
}

Status HeadlessBackend::Desktop::launch(const std::string& url) {
    if (auto injected = owner_->faults_.take("url.launch", url)) return err(*injected);
    std::lock_guard lock(owner_->mutex_);
    urls_.push_back(url);
    owner_->oplog_.record("url.launch " + url);
    return {};
}

std::vector<HeadlessBackend::Notification> HeadlessBackend::Desktop::notifications() const {
    std::lock_guard lock(owner_->mutex_);
    return notifications_;
}

bool HeadlessBackend::Desktop::autostart() const {
    std::lock_guard lock(owner_->mutex_);
    return autostart_;
}

void HeadlessBackend::Desktop::set_autostart(bool enabled) {
    std::lock_guard lock(owner_->mutex_);
    autostart_ = enabled;
}

void HeadlessBackend::Desktop::queue_answer(bool yes) {
    std::lock_guard lock(owner_->mutex_);
    answers_.push_back(yes);
}

std::vector<Question> HeadlessBackend::Desktop::questions() const {
    std::lock_guard lock(owner_->mutex_);
    return questions_;
}

std::vector<std::string> HeadlessBackend::Desktop::urls() const {
    std::lock_guard lock(owner_->mutex_);
    return urls_;
}

}  // namespace fw::headless
