#pragma once
// A time span the way the logs show it.
#include <chrono>
#include <string>

namespace tavrin::utils {

// "500ms", "1s", "1.5s", "250µs", "0ns".
std::string duration_debug_text(std::chrono::steady_clock::duration d);

}  // namespace tavrin::utils
