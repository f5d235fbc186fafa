#pragma once
// The desktop a dictation changes, without an application: the recording flow vetted by the
// real state machine (with the same forced recoveries), the Escape grab, the pill and toast
// windows, the pages' events and the action state's resets, all observable. Tasks run on the
// given runtime, whose clock the test moves.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/flow.hpp"
#include "dictation/state_machine.hpp"
#include "framework/runtime.hpp"
#include "support/recorded_events.hpp"

namespace tavrin::test_support {

class FakeDesktop {
public:
    using Window = dictation::Window;

    explicit FakeDesktop(fw::Runtime& runtime) : runtime_(runtime) {}

    // Bound to this desktop, which outlives every task started through it.
    dictation::Desktop desktop() {
        dictation::Desktop out;
        out.spawn = [this](std::string name, std::function<void()> body) {
            return runtime_.spawn(std::move(name), std::move(body));
        };
        out.runtime = &runtime_;
        out.flow = [this] { return flow(); };
        out.move_flow = [this](RecordingState to, const std::optional<std::string>& error) { move(to, error); };
        out.release_escape = [this] {
            std::lock_guard held(mutex_);
            escape_taken_ = false;
            first_press_ = false;
        };
        out.forget_escape_press = [this] {
            std::lock_guard held(mutex_);
            first_press_ = false;
        };
        out.window_exists = [this](Window window) {
            std::lock_guard held(mutex_);
            return windows_.contains(window);
        };
        out.show = [this](Window window) { show(window); };
        out.hide = [this](Window window) { hide(window); };
        out.events = events.sink();
        out.reset_action = [this] { action_resets.fetch_add(1); };
        return out;
    }

    // The flow as a test arranges it, whatever the table says.
    void force_flow(RecordingState state) {
        std::lock_guard held(mutex_);
        machine_.force_transition(state);
    }
    RecordingState flow() const {
        std::lock_guard held(mutex_);
        return machine_.current();
    }
    // Every change asked for, refused ones included, as "Stopping->Transcribing" (refused:
    // "Idle-x->Transcribing").
    std::vector<std::string> moves() const {
        std::lock_guard held(mutex_);
        return moves_;
    }
    std::optional<std::string> last_error() const {
        std::lock_guard held(mutex_);
        return last_error_;
    }

    // A recording has taken Escape; a first press is pending when `pressed`.
    void take_escape(bool pressed = false) {
        std::lock_guard held(mutex_);
        escape_taken_ = true;
        first_press_ = pressed;
    }
    bool escape_taken() const {
        std::lock_guard held(mutex_);
        return escape_taken_;
    }
    bool first_press_pending() const {
        std::lock_guard held(mutex_);
        return first_press_;
    }

    // A window that exists, hidden; one never added is missing.
    void add_window(Window window) {
        std::lock_guard held(mutex_);
        windows_.emplace(window, false);
    }
    // Showing or hiding a window that does not exist does nothing, as on the desktop.
    void show(Window window) { set_visible(window, true); }
    void hide(Window window) { set_visible(window, false); }
    bool visible(Window window) const {
        std::lock_guard held(mutex_);
        auto found = windows_.find(window);
        return found != windows_.end() && found->second;
    }

    RecordedEvents events;
    std::atomic<int> action_resets{0};

private:
    void move(RecordingState to, const std::optional<std::string>& error) {
        std::lock_guard held(mutex_);
        const RecordingState from = machine_.current();
        const bool allowed = static_cast<bool>(machine_.transition(to));
        if (!allowed && is_forced_recovery(from, to, error.has_value())) {
            machine_.force_transition(to);
        } else if (!allowed) {
            moves_.push_back(std::string(log_name(from)) + "-x->" + log_name(to));
            return;
        }
        moves_.push_back(std::string(log_name(from)) + "->" + log_name(to));
        last_error_ = error;
    }
    void set_visible(Window window, bool visible) {
        std::lock_guard held(mutex_);
        if (auto found = windows_.find(window); found != windows_.end()) found->second = visible;
    }

    fw::Runtime& runtime_;
    mutable std::mutex mutex_;
    RecordingStateMachine machine_;
    std::vector<std::string> moves_;
    std::optional<std::string> last_error_;
    bool escape_taken_ = false;
    bool first_press_ = false;
    std::map<Window, bool> windows_;
};

}  // namespace tavrin::test_support
