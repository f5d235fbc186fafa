// Runs an application's loop on a thread of its own so that a test can drive it.
#include "framework/headless/headless_backend.hpp"
#include "framework/panic.hpp"

namespace fw::headless {

namespace {
// The exit code of a process ended by a panic.
constexpr int kPanicExitCode = 101;
}  // namespace

HeadlessRunner::HeadlessRunner(App app, HeadlessBackend* backend) : app_(std::move(app)), backend_(backend) {
    // Queued before the loop starts, so it runs right after the set-up: once it has run (or
    // the loop is over), the test may drive the application.
    auto started = std::make_shared<bool>(false);
    backend_->post([this, started] {
        {
            std::lock_guard lock(mutex_);
            *started = true;
        }
        ended_.notify_all();
    });
    thread_ = std::thread([this] {
        int code = kPanicExitCode;
        (void)catch_panic([&] { code = app_.run(); }, "main");
        {
            std::lock_guard lock(mutex_);
            exit_code_ = code;
        }
        ended_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return *started || exit_code_.has_value(); });
}

HeadlessRunner::~HeadlessRunner() { (void)stop(); }

int HeadlessRunner::stop() {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = exit_code_.has_value();
    }
    if (!ended) handle().exit(0);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
}

std::optional<int> HeadlessRunner::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool HeadlessRunner::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
}

}  // namespace fw::headless
