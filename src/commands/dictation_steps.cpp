#include "commands/dictation_steps.hpp"

#include <utility>

#include "commands/escape_cancel_key.hpp"
#include "commands/toast.hpp"
#include "services/action_state.hpp"
#include "state/app_state.hpp"
#include "state/floating_window.hpp"
#include "state/unified_state.hpp"

namespace tavrin::commands {
namespace {

const char* label_of(dictation::Window window) {
    return window == dictation::Window::Pill ? kPillWindowLabel : kToastWindowLabel;
}

}  // namespace

std::shared_ptr<dictation::Dictations> dictations_of(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    return app_state ? app_state->dictations : nullptr;
}

dictation::Desktop desktop_of(const fw::AppHandle& app) {
    dictation::Desktop desktop;
    desktop.spawn = [app](std::string name, std::function<void()> body) {
        return app.spawn(std::move(name), std::move(body));
    };
    desktop.runtime = &app.runtime();
    desktop.flow = [app] { return state::current_recording_state(app); };
    desktop.move_flow = [app](RecordingState to, const std::optional<std::string>& error) {
        state::transition_state(app, to, error);
    };
    desktop.release_escape = [app] {
        if (auto app_state = app.try_state<state::AppState>()) release_escape_after_stop(app, *app_state);
    };
    desktop.forget_escape_press = [app] {
        if (auto app_state = app.try_state<state::AppState>()) forget_first_escape(*app_state);
    };
    desktop.window_exists = [app](dictation::Window window) { return app.get_window(label_of(window)).has_value(); };
    desktop.show = [app](dictation::Window window) {
        if (auto found = app.get_window(label_of(window))) (void)found->show();
    };
    desktop.hide = [app](dictation::Window window) {
        if (auto found = app.get_window(label_of(window))) (void)found->hide();
    };
    desktop.events = utils::EventSink(app);
    desktop.reset_action = [app] {
        if (auto manager = app.try_state<services::ActionStateManager>()) manager->reset();
    };
    return desktop;
}

std::optional<dictation::DictationFlow> flow_of(const fw::AppHandle& app) {
    auto dictations = dictations_of(app);
    if (!dictations) return std::nullopt;
    return dictation::DictationFlow(std::move(dictations), desktop_of(app));
}

bool in_transcription(RecordingState flow) { return dictation::DictationFlow::in_transcription(flow); }

bool begin_transcription(const fw::AppHandle& app, const dictation::Session& session) {
    auto flow = flow_of(app);
    return flow && flow->begin_transcription(session);
}

bool end_transcription(const fw::AppHandle& app, const dictation::Session& session, RecordingState to,
                       const std::optional<std::string>& error) {
    auto flow = flow_of(app);
    return flow && flow->end_transcription(session, to, error);
}

void release_escape_after_transcription(const fw::AppHandle& app, const dictation::Session& session) {
    if (auto flow = flow_of(app)) flow->release_escape_after_transcription(session);
}

bool finish_dictation(const fw::AppHandle& app, const dictation::Session& session) {
    auto flow = flow_of(app);
    return flow && flow->finish(session);
}

bool hand_over_to_action(const fw::AppHandle& app, const dictation::Session& session) {
    auto flow = flow_of(app);
    return flow && flow->hand_over_to_action(session);
}

void release_escape_after_action(const fw::AppHandle& app, const dictation::Session& session) {
    if (auto flow = flow_of(app)) flow->release_escape_after_action(session);
}

}  // namespace tavrin::commands
