#pragma once
// The log targets that lines of more than one folder are written under. The targets are kept
// for the log texts: each names the module that wrote these lines first, so the filters and
// searches of whoever reads the log keep matching after code has moved.
namespace tavrin {

// The recording commands and the whole dictation flow.
inline constexpr const char* kAudioCommandsTarget = "tavrin_app_lib::commands::audio";
// The settings commands, and the microphone change that ends a recording.
inline constexpr const char* kSettingsCommandsTarget = "tavrin_app_lib::commands::settings";
// The window commands, and the pill's and toast's delayed resets.
inline constexpr const char* kWindowCommandsTarget = "tavrin_app_lib::commands::window";
// The recording flow's own cell.
inline constexpr const char* kUnifiedStateTarget = "tavrin_app_lib::state::unified_state";

}  // namespace tavrin
