#pragma once
// The desktop a dictation of this application changes: one object per application, made the
// first time a dictation is reached (commands/dictation_steps.hpp) and kept by its dictations.
#include <memory>

#include "dictation/desktop.hpp"
#include "framework/app.hpp"

namespace tavrin::commands {

// Holds the application weakly (the application keeps its dictations, which keep this); once
// the application is gone every member does nothing.
std::shared_ptr<dictation::DictationDesktop> make_dictation_desktop(const fw::AppHandle& app);

}  // namespace tavrin::commands
