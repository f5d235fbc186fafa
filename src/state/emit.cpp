/*
 * Sends an event to one of three named windows through the managed window manager. It first checks
 * that the managed state exists, that the manager has been stored and that the payload serializes.
 * The typed variants wrap their value in JSON and take the same path.
 */
#include "state/emit.hpp"

#include "state/app_state.hpp"

namespace tavrin {

fw::Status emit_window_event(const fw::AppHandle& app, const std::string& label, const std::string& event,
                             const fw::Json& payload) {
    auto app_state = app.state<state::AppState>();
    if (!app_state) return app_state.failure();
    auto manager = app_state.value()->get_window_manager();
    // Until the set-up step stores a manager, every emit fails with this fixed message.
    if (!manager) return fw::err(kWindowManagerNotInitialized);

    // A text that is not valid UTF-8 cannot travel as JSON; find out before anything is sent.
    try {
        (void)payload.dump();
    } catch (const fw::Json::exception& e) {
        return fw::err(std::string("Failed to serialize payload: ") + e.what());
    }

    // Only these three labels are routed. Any other label is refused before the manager is asked,
    // so a misspelled label fails with a message naming it.
    if (label == "dashboard" || label == "main" || label == "pill") {
        return manager->emit_to_window(label, event, payload);
    }
    return fw::err("Unknown window: " + label);
}

fw::Status emit_window_event_text(const fw::AppHandle& app, const std::string& label, const std::string& event,
                                  const std::string& text) {
    return emit_window_event(app, label, event, fw::Json(text));
}

fw::Status emit_window_event_number(const fw::AppHandle& app, const std::string& label, const std::string& event,
                                    double number) {
    return emit_window_event(app, label, event, fw::Json(number));
}

fw::Status emit_window_event_empty(const fw::AppHandle& app, const std::string& label, const std::string& event) {
    return emit_window_event(app, label, event, fw::Json(nullptr));
}

}  // namespace tavrin
