#pragma once
// The background task that turns a finished recording into text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/app.hpp"

namespace tavrin::commands {

void transcription_task(fw::AppHandle app, std::vector<std::uint8_t> mp3, std::size_t size_kb);

}  // namespace tavrin::commands
