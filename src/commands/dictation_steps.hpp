#pragma once
// The steps of one dictation after its capture has ended: the hand-over from the stop to the
// transcription and the end of the transcription. Each runs under the dictation lock, so that
// the flow and the Escape key change together and a step of an older dictation never touches
// a newer one.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "state/app_state.hpp"
#include "state/state_machine.hpp"

namespace tavrin::commands {

// The log target of the whole dictation flow: the recording commands and the steps below.
inline constexpr const char* kAudioCommandsTarget = "tavrin_app_lib::commands::audio";

// Held by the start, the stop and the cancel of a recording and by the steps below.
std::unique_lock<std::mutex> lock_dictation_steps(state::AppState& app_state);

// The number of the latest start (0 before the first).
std::uint64_t current_dictation(const fw::AppHandle& app);

// Marks the calling thread as the transcription of one dictation for as long as it lives. The
// steps below, and a delayed pill reset scheduled from this thread, then act only while that
// dictation is still the latest: a stop during the transcription ends it at Idle, and a new
// recording may start before the transcription is over.
class TranscriptionOf {
public:
    explicit TranscriptionOf(std::uint64_t dictation);
    ~TranscriptionOf();
    TranscriptionOf(const TranscriptionOf&) = delete;
    TranscriptionOf& operator=(const TranscriptionOf&) = delete;

private:
    std::optional<std::uint64_t> outer_;
};

// The dictation the calling thread transcribes, or else the latest one.
std::uint64_t dictation_of_this_step(const fw::AppHandle& app);

// Moves the flow from Stopping to Transcribing. False, and nothing changed, when the stop's
// dictation is no longer the one in Stopping (a cancel came first) or the task was aborted.
bool begin_transcription(const fw::AppHandle& app);

// The transcription is over: gives Escape back and moves the flow to `to`, unless the flow has
// already left Stopping and Transcribing (a cancel did both then).
void end_transcription(const fw::AppHandle& app, RecordingState to,
                       const std::optional<std::string>& error = std::nullopt);

// The transcription is over but the flow stays where it is for a moment (an empty transcript
// stays on the pill until the delayed reset): only Escape is given back.
void release_escape_after_transcription(const fw::AppHandle& app);

}  // namespace tavrin::commands
