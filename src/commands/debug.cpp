/*
 * Builds a plain-text report of the window manager, the pill window, a test event sent to the pill
 * and the current recording state. It also sends a made-up transcription-complete event to the
 * pill. Only emitting is done; no state is changed.
 */
#include "commands/debug.hpp"

#include "state/emit.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/log_text.hpp"
#include "state/app_state.hpp"
#include "state/unified_state.hpp"
#include "state/window_manager.hpp"
#include "utils/utc_timestamp.hpp"

namespace tavrin::commands {
namespace {

constexpr const char* kLogTarget = "tavrin_app_lib::commands::debug";

}  // namespace

fw::Result<std::string> debug_transcription_flow(fw::AppHandle& app) {
    auto found = app.state<state::AppState>();
    if (!found) return found.failure();
    auto& app_state = *found.value();

    std::string report;
    // Appends one line and its newline; every check below writes through it, whether the check
    // passed or failed.
    auto line = [&report](std::string_view text) {
        report += text;
        report += '\n';
    };

    // Visibility is checked only when the pill exists, so a missing manager or pill each gives a
    // single failure line.
    if (auto manager = app_state.get_window_manager()) {
        line("✓ Window manager is initialized");
        if (manager->get_pill_window()) {
            line("✓ Pill window exists");
            line(manager->is_pill_visible() ? "✓ Pill window is visible" : "✗ Pill window is NOT visible");
        } else {
            line("✗ Pill window does NOT exist");
        }
    } else {
        line("✗ Window manager is NOT initialized");
    }

    line("");
    line("Testing event emission to pill window...");
    fw::Json payload = fw::Json::object();
    payload["message"] = "This is a test event";
    payload["timestamp"] = utils::utc_now_rfc3339();
    // A failed emit becomes a report line instead of an error, so the report is always returned
    // once AppState exists.
    if (auto emitted = emit_window_event(app, "pill", "test-event", payload)) {
        line("✓ Test event emitted successfully");
    } else {
        line("✗ Test event failed: " + emitted.error());
    }

    line("");
    // The state is read last, after the test event has been sent.
    line(std::string("Current recording state: ") + log_name(state::get_recording_state(app_state)));
    return report;
}

fw::Status test_transcription_event(fw::AppHandle& app, const std::string& text) {
    fw::log::info(kLogTarget, "[TEST] Emitting test transcription-complete event with text: '{}'",
                  fw::log::outside_text(text));
    fw::Json payload = fw::Json::object();
    payload["text"] = text;
    payload["model"] = "test-model";
    // The same event name the real flow uses, so the pill's listener cannot tell this event from a
    // real transcription.
    if (auto emitted = emit_window_event(app, "pill", kTranscriptionCompleteEvent, payload); !emitted) {
        fw::log::error(kLogTarget, "[TEST] Failed to emit test transcription-complete event: {}", emitted.error());
        return emitted;
    }
    fw::log::info(kLogTarget, "[TEST] Test transcription-complete event emitted successfully");
    return {};
}

}  // namespace tavrin::commands
