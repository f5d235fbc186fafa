#pragma once
// How the recording hotkey behaves: press to start and press again to stop, or hold to talk.
#include <cstdint>
#include <string_view>

namespace tavrin::state {

enum class RecordingMode : std::uint8_t { Toggle = 0, PushToTalk = 1 };

// Only the exact text "push_to_talk" means push-to-talk; every other text is toggle.
inline RecordingMode recording_mode_from_text(std::string_view text) {
    return text == "push_to_talk" ? RecordingMode::PushToTalk : RecordingMode::Toggle;
}
// "toggle" / "push_to_talk": the stored form.
inline const char* recording_mode_text(RecordingMode mode) {
    return mode == RecordingMode::PushToTalk ? "push_to_talk" : "toggle";
}
// "Toggle" / "PushToTalk": the form log lines use.
inline const char* recording_mode_log_name(RecordingMode mode) {
    return mode == RecordingMode::PushToTalk ? "PushToTalk" : "Toggle";
}

}  // namespace tavrin::state
