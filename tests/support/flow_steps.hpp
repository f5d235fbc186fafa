#pragma once
// The dictation's flow steps as tests reach them through an application handle: a test arranges
// the flow, plays a transcription's steps or starts a delayed reset the way the dictation's own
// tasks do, on the application's kept decider. Each does nothing before set-up has stored AppState.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dictation_steps.hpp"
#include "dictation/result.hpp"
#include "dictation/transcription.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace tavrin::test_support {

// A change of the flow from outside a dictation: vetted, logged and announced to the pages.
inline void transition_state(const fw::AppHandle& app, RecordingState requested,
                             const std::optional<std::string>& error = std::nullopt) {
    if (const auto* flow = commands::flow_of(app)) flow->move_flow(requested, error);
}

inline bool begin_transcription(const fw::AppHandle& app, const dictation::Session& session) {
    const auto* flow = commands::flow_of(app);
    return flow && flow->begin_transcription(session);
}

inline bool end_transcription(const fw::AppHandle& app, const dictation::Session& session, RecordingState to,
                              const std::optional<std::string>& error = std::nullopt) {
    const auto* flow = commands::flow_of(app);
    return flow && flow->end_transcription(session, to, error);
}

inline void release_escape_after_transcription(const fw::AppHandle& app, const dictation::Session& session) {
    if (const auto* flow = commands::flow_of(app)) flow->release_escape_after_transcription(session);
}

// The pill's reset 2.5 s later for `session`, or for the live dictation (none: nobody's).
inline fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app, dictation::Session session) {
    const auto* flow = commands::flow_of(app);
    return flow ? flow->pill_reset_after_delay(std::move(session)) : fw::TaskHandle{};
}
inline fw::TaskHandle pill_reset_after_delay(const fw::AppHandle& app) {
    const auto* flow = commands::flow_of(app);
    if (!flow) return {};
    auto& dictations = flow->dictations();
    return flow->pill_reset_after_delay(dictations.live(dictations.lock()));
}

// What becomes of a transcript, as the transcription task's result task does it.
inline void handle_transcription_result(fw::AppHandle app, dictation::Session session, std::string transcript,
                                        bool detected, std::optional<std::string> command) {
    if (const auto* flow = commands::flow_of(app)) {
        dictation::handle_transcription_result(*flow, session, transcript, detected, command);
    }
}

// The whole transcription of a hand-over, as the stop's task runs it.
inline void transcription_task(fw::AppHandle app, dictation::Session session, std::vector<std::uint8_t> mp3,
                               std::size_t size_kb) {
    if (const auto* flow = commands::flow_of(app)) dictation::run_transcription(*flow, session, mp3, size_kb);
}

}  // namespace tavrin::test_support
