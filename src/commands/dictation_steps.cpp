#include "commands/dictation_steps.hpp"

#include "commands/dictation_desktop.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {

const dictation::Decider* decider_of(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    if (!app_state) return nullptr;
    return &decider_of(app, *app_state);
}

const dictation::Decider& decider_of(const fw::AppHandle& app, state::AppState& app_state) {
    return app_state.decider->get([&app] { return make_dictation_desktop(app); });
}

const dictation::DictationFlow* flow_of(const fw::AppHandle& app) {
    const dictation::Decider* decider = decider_of(app);
    return decider ? &decider->flow() : nullptr;
}

}  // namespace tavrin::commands
