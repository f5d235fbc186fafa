#include "framework/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/panic.hpp"
#include "framework/runtime.hpp"

namespace {

using Cell = fw::Guarded<std::vector<std::string>>;

void append_then_throw(Cell& cell, const std::string& entry) {
    auto lock = cell.lock();
    // The guard is still held when the throw leaves this function, and its release during the
    // unwind is what poisons the cell.
    ASSERT_TRUE(lock.ok());
    lock.value()->push_back(entry);
    throw std::runtime_error("failed while holding the lock");
}

// Checks the poison rule of fw::Guarded. A holder whose scope is left by a throw poisons the cell,
// and so does a runtime task that panics while holding it. After that, lock() fails with an error
// text, while lock_ignoring_poison still gives the value. Holders that finish normally leave it
// clean, and so does a lock taken inside a destructor during an unrelated unwind.
TEST(GuardedTest, AHolderThatThrowsPoisonsTheLock) {
    Cell cell;
    EXPECT_THROW(append_then_throw(cell, "written before the failure"), std::runtime_error);

    EXPECT_TRUE(cell.is_poisoned());
    auto again = cell.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");

    // The value stays readable for the callers that pass over the poison.
    auto lock = cell.lock_ignoring_poison();
    EXPECT_EQ(*lock, (std::vector<std::string>{"written before the failure"}));
}

TEST(GuardedTest, HoldersThatReturnNormallyLeaveItClean) {
    Cell cell;
    for (const char* entry : {"a", "b"}) {
        auto lock = cell.lock();
        ASSERT_TRUE(lock.ok());
        lock.value()->push_back(entry);
    }
    EXPECT_FALSE(cell.is_poisoned());
    auto lock = cell.lock();
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock.value()->size(), 2u);
}

// Locks the cell from a destructor, which runs while an exception unwinds past it.
struct LocksWhileUnwinding {
    Cell& cell;
    ~LocksWhileUnwinding() {
        auto lock = cell.lock();
        if (lock.ok()) lock.value()->push_back("cleanup");
    }
};

TEST(GuardedTest, LockingDuringAnUnrelatedUnwindDoesNotPoison) {
    Cell cell;
    try {
        LocksWhileUnwinding cleanup{cell};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {}
    // The exception was already in flight when the lock was taken: its holder did not fail.
    EXPECT_FALSE(cell.is_poisoned());
    // The destructor's entry is there, so the lock really was taken and released during the
    // unwind.
    EXPECT_EQ(*cell.lock_ignoring_poison(), (std::vector<std::string>{"cleanup"}));
}

TEST(GuardedTest, ATaskThatPanicsInsidePoisonsItForTheOthers) {
    // A do-nothing hook keeps the panic quiet; it is cleared only after the runtime is gone.
    fw::set_panic_hook([](const fw::PanicInfo&) {});
    Cell cell;
    {
        fw::Runtime runtime(std::make_shared<fw::VirtualClock>());
        auto failing = runtime.spawn("holder", [&cell] {
            // Even a guard taken with lock_ignoring_poison poisons the cell when its holder
            // panics.
            auto lock = cell.lock_ignoring_poison();
            lock->push_back("half done");
            fw::panic("device vanished");
        });
        ASSERT_TRUE(failing.join());
    }
    fw::clear_panic_hook();

    auto lock = cell.lock();
    ASSERT_FALSE(lock.ok());
    // The same text the first test checks as a literal.
    EXPECT_EQ(lock.error(), fw::kPoisonedLockText);
    EXPECT_EQ(cell.lock_ignoring_poison()->back(), "half done");
}

}  // namespace
