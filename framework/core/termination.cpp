#include "framework/termination.hpp"

#include <mutex>

namespace fw {
namespace {

std::mutex& target_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& target() {
    static std::function<void()> current;
    return current;
}

}  // namespace

void request_termination() {
    std::function<void()> current;
    {
        std::lock_guard lock(target_mutex());
        current = target();
    }
    if (current) current();
}

namespace detail {
void set_termination_target(std::function<void()> new_target) {
    std::lock_guard lock(target_mutex());
    target() = std::move(new_target);
}
}  // namespace detail

}  // namespace fw
