#pragma once
// The reset command: empties the settings and transcription stores, removes the folders and
// files the application keeps on the machine and its registry key, and tells the pages.
// Best effort: every step runs, and the result lists what went and what failed.
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace fw {
class AppHandle;
}

namespace tavrin::services {
class SystemTool;
}

namespace tavrin::commands {

inline constexpr const char* kAppResetEvent = "app-reset";
inline constexpr const char* kTranscriptionsStoreName = "transcriptions";

struct ResetResult {
    bool success = true;
    std::vector<std::string> errors;
    std::vector<std::string> cleared_items;
};

// {"success", "errors", "cleared_items"}, in that order.
fw::Json reset_result_to_json(const ResetResult& result);

// The registry step runs the system's "reg" tool as a child process.
ResetResult reset_app_data(fw::AppHandle& app);
// The same with another way of running that tool (tests give a fake one).
ResetResult reset_app_data(fw::AppHandle& app, services::SystemTool& tool);

}  // namespace tavrin::commands
