#pragma once
// The one way the core and the dictation pipeline send an event through a named window
// ("main", "pill" or "dashboard"); the routing itself is the window manager's.
#include <string>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace tavrin {

inline constexpr const char* kWindowManagerNotInitialized = "WindowManager not initialized";

// A JSON value built by the caller.
fw::Status emit_window_event(const fw::AppHandle& app, const std::string& label, const std::string& event,
                             const fw::Json& payload);
// A text, sent as a JSON string.
fw::Status emit_window_event_text(const fw::AppHandle& app, const std::string& label, const std::string& event,
                                  const std::string& text);
// A number, sent as a JSON number.
fw::Status emit_window_event_number(const fw::AppHandle& app, const std::string& label, const std::string& event,
                                    double number);
// No payload, sent as JSON null.
fw::Status emit_window_event_empty(const fw::AppHandle& app, const std::string& label, const std::string& event);

}  // namespace tavrin
