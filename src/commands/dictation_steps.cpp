/*
 * Reaches the application's one dictation decider through AppState and builds its desktop lazily
 * on first access. It also links the recorder's capture-failure callback to that decider. Both
 * decider_of overloads go through the same holder in AppState, so flow_of and the failure task
 * always see the same decider.
 */
#include "commands/dictation_steps.hpp"

#include <memory>

#include "audio/recorder.hpp"
#include "commands/dictation_desktop.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {

const dictation::Decider* decider_of(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return nullptr;
    return &decider_of(app, *app_state);
}

const dictation::Decider& decider_of(const fw::AppHandle& app, state::AppState& app_state) {
    // The desktop factory is handed to the holder's get, and get decides whether it runs; the
    // header says the desktop is made only at the first call.
    return app_state.decider->get([&app] { return make_dictation_desktop(app); });
}

const dictation::DictationFlow* flow_of(const fw::AppHandle& app) {
    const dictation::Decider* decider = decider_of(app);
    return decider ? &decider->flow() : nullptr;
}

void follow_capture_failures(const fw::AppHandle& app) {
    auto recorder = app.try_state<audio::RecorderState>();
    if (!recorder) return;
    auto locked = recorder->lock();
    if (!locked) return;
    // The recorder may outlive the application: it holds no handle that would keep it alive.
    locked.value()->on_capture_failed([weak = std::weak_ptr<fw::AppCore>(app.core())] {
        auto core = weak.lock();
        if (!core) return;
        // The callback only schedules a task and returns. The task locks the weak pointer again
        // because the application may be gone by the time the task runs.
        fw::AppHandle(core).spawn("capture_failed", [weak] {
            auto alive = weak.lock();
            if (!alive) return;
            // decider_of gives null when AppState was never stored, so a failure before set-up is
            // dropped silently.
            if (auto decider = decider_of(fw::AppHandle(alive))) decider->capture_failed();
        });
    });
}

}  // namespace tavrin::commands
