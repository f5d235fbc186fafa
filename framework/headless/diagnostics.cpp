#include "framework/headless/diagnostics.hpp"

#include <algorithm>

namespace fw::headless {

// ---- OperationLog

void OperationLog::record(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<std::string> OperationLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool OperationLog::contains(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

std::optional<std::size_t> OperationLog::index_of(const std::string& entry, std::size_t from) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < entries_.size(); ++i) {
        if (entries_[i] == entry) return i;
    }
    return std::nullopt;
}

void OperationLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// ---- FaultInjector

void FaultInjector::fail(const std::string& operation, std::string error, int times, const std::string& subject) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(operation, subject);
    // Zero failures (or a count that makes no sense) asks for no rule at all.
    if (times == 0 || times < kAlways) {
        rules_.erase(key);
        return;
    }
    rules_[key] = Rule{std::move(error), times};
}

void FaultInjector::clear(const std::string& operation) {
    std::lock_guard lock(mutex_);
    std::erase_if(rules_, [&](const auto& rule) { return rule.first.first == operation; });
}

void FaultInjector::clear_all() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::optional<std::string> FaultInjector::take(const std::string& operation, const std::string& subject) {
    std::lock_guard lock(mutex_);
    // A rule for this very subject comes first; a rule without a subject covers every one.
    auto rule = rules_.find({operation, subject});
    if (rule == rules_.end() && !subject.empty()) rule = rules_.find({operation, std::string()});
    if (rule == rules_.end()) return std::nullopt;

    std::string error = rule->second.error;
    if (rule->second.remaining != kAlways && --rule->second.remaining == 0) rules_.erase(rule);
    return error;
}

Status FaultInjector::check(const std::string& operation, const std::string& subject) {
    if (auto error = take(operation, subject)) return err(std::move(*error));
    return {};
}

}  // namespace fw::headless
