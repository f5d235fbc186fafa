#pragma once
// A thread for work that starts often and ends soon (a recording's capture and level threads):
// once its work has ended, the thread parks for a while and takes the next piece of work, so
// each piece does not pay for starting and ending a thread. Used like std::thread.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace fw {

class PooledThread {
public:
    PooledThread() noexcept = default;
    // Runs `body` on a parked thread, or on a new one; the thread carries `name` (up to 15
    // bytes on Linux) while it runs it. An exception escaping `body` is a panic: it goes to
    // the panic hook and ends only that piece of work. Throws std::system_error when no
    // thread can be started. The body may be move-only; thread-locals outlive it.
    template <class F>
    PooledThread(std::string name, F&& body) {
        start(std::move(name), [held = std::make_shared<std::decay_t<F>>(std::forward<F>(body))] { (*held)(); });
    }
    PooledThread(PooledThread&& other) noexcept;
    // Like std::thread, assigning over or destroying a joinable thread ends the process.
    PooledThread& operator=(PooledThread&& other) noexcept;
    ~PooledThread();

    bool joinable() const noexcept { return static_cast<bool>(run_); }
    // Waits until the body has returned and its captures are destroyed.
    void join();
    // The body runs on by itself.
    void detach() noexcept;

    struct Run;

private:
    void start(std::string name, std::function<void()> body);
    std::shared_ptr<Run> run_;
};

}  // namespace fw
