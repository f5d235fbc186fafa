#pragma once
// The pages' query of the recording-flow state.
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace tavrin::commands {

// {"state": the current state's serialised name, "error": null}; answered on the main thread.
fw::Result<fw::Json> get_current_recording_state(const fw::AppHandle& app);

}  // namespace tavrin::commands
