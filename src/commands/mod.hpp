#pragma once
// The command dispatcher: page calls by name to their handlers.
#include "framework/app.hpp"
#include "framework/commands.hpp"

namespace tavrin::commands {

// Answers whether it took the call; an unknown name gets the framework's not-found error.
bool invoke_handler(fw::AppHandle& app, fw::Invoke& call);

}  // namespace tavrin::commands
