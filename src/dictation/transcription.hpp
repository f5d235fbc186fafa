#pragma once
// The transcription of one dictation's recording: the flow to Transcribing, the service's
// answer, and what it leads to (an error on the pill, an empty transcript, a cancel, or the
// result task that pastes or hands over to a voice action), on the dictation's desktop.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dictation/dictation.hpp"
#include "dictation/flow.hpp"

namespace tavrin::dictation {

// The body of the transcription task, which `session` owns: every step that shows something
// asks the dictation first, and the result task it hands a transcript to is the dictation's too.
void run_transcription(const DictationFlow& flow, const Session& session, const std::vector<std::uint8_t>& mp3,
                       std::size_t size_kb);

}  // namespace tavrin::dictation
