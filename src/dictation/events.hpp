#pragma once
// Events of the dictation flow that other parts route by name.
namespace tavrin::dictation {

// A failed transcription, shown in the toast; the window manager must never lose it.
inline constexpr const char* kTranscriptionErrorEvent = "transcription-error";

}  // namespace tavrin::dictation
