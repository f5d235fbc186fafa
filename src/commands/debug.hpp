#pragma once
// Two commands a developer runs from a page's console to check the window plumbing and the
// event path to the pill window. Neither changes any state.
#include <string>

#include "framework/result.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin::commands {

// A plain-text report, one line per check; every failure becomes a line of the report.
fw::Result<std::string> debug_transcription_flow(fw::AppHandle& app);
// Sends a made-up "transcription-complete" through the pill; the emit's error is returned.
fw::Status test_transcription_event(fw::AppHandle& app, const std::string& text);

}  // namespace tavrin::commands
