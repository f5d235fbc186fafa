#include "commands/dictation_steps.hpp"

#include <utility>

#include "commands/dictation_desktop.hpp"
#include "state/app_state.hpp"

namespace tavrin::commands {
std::shared_ptr<dictation::Dictations> dictations_of(const fw::AppHandle& app) {
    auto app_state = app.try_state<state::AppState>();
    return app_state ? app_state->dictations : nullptr;
}

std::optional<dictation::DictationFlow> flow_of(const fw::AppHandle& app) {
    auto dictations = dictations_of(app);
    if (!dictations) return std::nullopt;
    auto desktop = dictations->desktop([&app] { return make_dictation_desktop(app); });
    return dictation::DictationFlow(std::move(dictations), std::move(desktop));
}

std::optional<dictation::Decider> decider_of(const fw::AppHandle& app) {
    auto flow = flow_of(app);
    if (!flow) return std::nullopt;
    return dictation::Decider(std::move(*flow));
}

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

}  // namespace tavrin::commands
