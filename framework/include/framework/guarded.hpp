#pragma once
// A mutex around a value that becomes poisoned when a holder throws while holding it,
// so callers can tell "another task failed inside" apart from a normal lock.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "framework/result.hpp"

namespace fw {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr const char* kWouldBlockText = "try_lock failed because the operation would block";

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Guarded& owner, std::try_to_lock_t)
            : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        bool owns_lock() const { return lock_.owns_lock(); }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The lock, or the poison error text once a holder has thrown.
    Result<Lock> lock() {
        Lock held(*this);
        if (poisoned_) return err(kPoisonedLockText);
        return Result<Lock>(std::move(held));
    }
    // The lock only when it is free right now: kWouldBlockText while someone else holds it,
    // the poison text once a holder has thrown. For threads that must never wait.
    Result<Lock> try_lock() {
        Lock held(*this, std::try_to_lock);
        if (!held.owns_lock()) return err(kWouldBlockText);
        if (poisoned_) return err(kPoisonedLockText);
        return Result<Lock>(std::move(held));
    }
    // For the callers that read a poisoned value all the same.
    Lock lock_ignoring_poison() { return Lock(*this); }
    bool is_poisoned() const { return poisoned_; }
    // Tests poison a lock on purpose to reach the poisoned branches.
    void poison_for_test() { poisoned_ = true; }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace fw
