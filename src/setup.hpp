#pragma once
// The one-time set-up step that the framework runs on the main thread before the loop.
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace tavrin {

// `version` is written into the first set-up line.
fw::Status setup_app(fw::AppHandle& app, const std::string& version);

}  // namespace tavrin
